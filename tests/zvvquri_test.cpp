/*
 * Checks how resource identifiers of up to four ids and a path are parsed, printed, derived from
 * one another and turned into HTTP addresses. A text goes through the parser, the getters show how
 * it was split, and the printed form is compared as text, so a mistake in splitting and one in
 * printing show up separately. Objects come back through an out parameter and are released with
 * dnref(), including those used only for one comparison. Calls that must fail are given a marker
 * pointer first, to show that the out parameter keeps its old value.
 */
#include "zvvquri.h"

#include <gtest/gtest.h>

#include <string>

#include "logcapture.h"

namespace {

// Gives a null pointer a visible text, so that an id that is absent ("<null>") and one that is
// present but empty ("") compare as different.
std::string str(const char* s) { return s ? s : "<null>"; }

// Copies the text before releasing the string object that owns it. The reference to u stays with
// the caller.
std::string printed(IZVURI* u) {
  IZVStr* s = u->toString();
  std::string out = s->getString();
  s->dnref();
  return out;
}

// A ':' splits first, at most four times, and a '/' starts the path only in the piece after the
// last split. So "d1:s1:f1:st/a:b" gives stream "st/a" and path "b", while "d1:s1/x" gives service
// "s1" and path "/x". A path is printed only when all four ids are there, which is why "/x" is
// missing from that second print.
TEST(ZVVQURI, ParseAndPrintTable) {
  const struct {
    const char* text;
    const char* device;
    const char* service;
    const char* file;
    const char* stream;
    const char* path;
    // Differs from text where the short "vq" scheme was read or where a path without a stream is
    // dropped.
    const char* prints;
  } cases[] = {
      {"xqxvq://d1:s1:f1:st/a/b", "d1", "s1", "f1", "st", "/a/b", "xqxvq://d1:s1:f1:st/a/b"},
      {"vq://d1:s1", "d1", "s1", NULL, NULL, NULL, "xqxvq://d1:s1"},
      {"xqxvq://d1:s1/x", "d1", "s1", NULL, NULL, "/x", "xqxvq://d1:s1"},
      {"xqxvq://d1:s1:f1:st:rel", "d1", "s1", "f1", "st", "rel", "xqxvq://d1:s1:f1:st:rel"},
      {"xqxvq://d1:s1:f1:st/a:b", "d1", "s1", "f1", "st/a", "b", "xqxvq://d1:s1:f1:st/a:b"},
      {"xqxvq://d1:s1/a:b", "d1", "s1/a", "b", NULL, NULL, "xqxvq://d1:s1/a:b"},
      {"xqxvq://:s1", "", "s1", NULL, NULL, NULL, "xqxvq://:s1"},
      {"xqxvq://", "", NULL, NULL, NULL, NULL, "xqxvq://"},
      {"xqxvq://d1", "d1", NULL, NULL, NULL, NULL, "xqxvq://d1"},
      {"xqxvq://d1/p", "d1", NULL, NULL, NULL, "/p", "xqxvq://d1"},
      {"xqxvq://d1:s1:f1:st", "d1", "s1", "f1", "st", NULL, "xqxvq://d1:s1:f1:st"},
      {"xqxvq://d1:s1:f1:st/", "d1", "s1", "f1", "st", "/", "xqxvq://d1:s1:f1:st/"},
      {"xqxvq://d::f", "d", "", "f", NULL, NULL, "xqxvq://d::f"},
      {"vq://d1:s1:f1:pv:a:b", "d1", "s1", "f1", "pv", "a:b", "xqxvq://d1:s1:f1:pv:a:b"},
      // Printed without its ':' this path would hand "/x" to the stream id.
      {"xqxvq://d:s:f:st:/x:y", "d", "s", "f", "st", "/x:y", "xqxvq://d:s:f:st:/x:y"},
  };
  for (const auto& c : cases) {
    IZVVQURI* u = NULL;
    ASSERT_EQ(ZVVQURI__newFromString(&u, c.text), 0) << c.text;
    EXPECT_EQ(str(u->getDeviceid()), str(c.device)) << c.text;
    EXPECT_EQ(str(u->getServiceid()), str(c.service)) << c.text;
    EXPECT_EQ(str(u->getFileid()), str(c.file)) << c.text;
    EXPECT_EQ(str(u->getStreamid()), str(c.stream)) << c.text;
    EXPECT_EQ(str(u->getPath()), str(c.path)) << c.text;
    EXPECT_STREQ(u->getScheme(), "xqxvq");
    EXPECT_EQ(printed(u), c.prints) << c.text;
    // What is printed parses back to the same text.
    IZVVQURI* again = NULL;
    ASSERT_EQ(ZVVQURI__newFromString(&again, c.prints), 0);
    // Printing has to reach a fixed point after one round, even where the first print lost a path.
    EXPECT_EQ(printed(again), c.prints);
    again->dnref();
    u->dnref();
  }
}

// The match is exact: upper case, a missing slash or a missing letter in the scheme is refused,
// and so is an empty text.
TEST(ZVVQURI, WrongPrefix) {
  LogCapture log;
  for (const char* text : {"http://x", "xqxvq:/d", "VQ://d", "", "xvq://d"}) {
    // A marker that is never dereferenced; it must still be there after the failed call.
    IZVVQURI* u = (IZVVQURI*)0x9;
    EXPECT_EQ(ZVVQURI__newFromString(&u, text), BRERR_INVAL) << text;
    EXPECT_EQ(u, (IZVVQURI*)0x9);
    EXPECT_EQ(ZVVQURI__hasPrefix(text), 0) << text;
  }
  EXPECT_EQ(ZVVQURI__hasPrefix(NULL), 0);
  // The prefix alone is enough, as it is for the reader.
  for (const char* text : {"xqxvq://", "vq://d1:s1", "xqxvq://d1:s1:f1:st/a/b"})
    EXPECT_EQ(ZVVQURI__hasPrefix(text), 1) << text;
  int warnings = 0;
  for (const LogLine& l : log.lines())
    if (l.domain == "VQURI" && l.severity == 2 && l.text.rfind("Invalid URI: '", 0) == 0) warnings++;
  // Five refused texts give five warnings. ZVVQURI__hasPrefix was asked about the same texts and
  // would raise the count if it logged this warning too.
  EXPECT_EQ(warnings, 5);
}

// Each factory takes one id more than the one before, and the printed text grows by one ':' and
// that id.
TEST(ZVVQURI, Factories) {
  IZVVQURI* u = NULL;
  ASSERT_EQ(ZVVQURI__newForDevice(&u, "d"), 0);
  EXPECT_EQ(printed(u), "xqxvq://d");
  u->dnref();
  ASSERT_EQ(ZVVQURI__newForService(&u, "d", "s"), 0);
  EXPECT_EQ(printed(u), "xqxvq://d:s");
  u->dnref();
  ASSERT_EQ(ZVVQURI__newForFile(&u, "d", "s", "f"), 0);
  EXPECT_EQ(printed(u), "xqxvq://d:s:f");
  u->dnref();
  ASSERT_EQ(ZVVQURI__newForStream(&u, "d", "s", "f", "tn"), 0);
  EXPECT_EQ(printed(u), "xqxvq://d:s:f:tn");
  u->dnref();
  ASSERT_EQ(ZVVQURI__newForService(&u, NULL, "s"), 0);
  EXPECT_EQ(printed(u), "xqxvq://");  // printing stops at the first missing id
  u->dnref();
}

// A relative factory keeps the base's ids above the replaced part and drops what lies below it: a
// new file loses the stream "st" and the path "/dir", a new stream loses only the path.
TEST(ZVVQURI, RelativeFactories) {
  IZVVQURI* base = NULL;
  ASSERT_EQ(ZVVQURI__newFromString(&base, "xqxvq://d1:s1:f1:st/dir"), 0);
  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to this plain function pointer and give
    // factories with different parameters one signature.
    brerror_t (*make)(IZVVQURI**, IZVVQURI*);
    const char* prints;
    const char* path;
  } cases[] = {
      {"file", [](IZVVQURI** o, IZVVQURI* b) { return ZVVQURI__newRelativeFile(o, b, "f2"); }, "xqxvq://d1:s1:f2",
       NULL},
      {"filestream",
       [](IZVVQURI** o, IZVVQURI* b) { return ZVVQURI__newRelativeFileStream(o, b, "f2", "pv"); },
       "xqxvq://d1:s1:f2:pv", NULL},
      {"stream", [](IZVVQURI** o, IZVVQURI* b) { return ZVVQURI__newRelativeStream(o, b, "pv"); },
       "xqxvq://d1:s1:f1:pv", NULL},
      {"path", [](IZVVQURI** o, IZVVQURI* b) { return ZVVQURI__newRelativePath(o, b, "x/y"); },
       "xqxvq://d1:s1:f1:st:x/y", "x/y"},
      {"path with colon", [](IZVVQURI** o, IZVVQURI* b) { return ZVVQURI__newRelativePath(o, b, "/a:b"); },
       "xqxvq://d1:s1:f1:st:/a:b", "/a:b"},
  };
  for (const auto& c : cases) {
    IZVVQURI* u = NULL;
    ASSERT_EQ(c.make(&u, base), 0) << c.name;
    EXPECT_EQ(printed(u), c.prints) << c.name;
    EXPECT_EQ(str(u->getPath()), str(c.path)) << c.name;
    u->dnref();
  }
  base->dnref();

  // The base may also stop right above the new part: three ids and a new stream make four.
  IZVVQURI* three = NULL;
  ASSERT_EQ(ZVVQURI__newFromString(&three, "xqxvq://d1:s1:f1"), 0);
  IZVVQURI* u = NULL;
  ASSERT_EQ(ZVVQURI__newRelativeStream(&u, three, "pv"), 0);
  EXPECT_EQ(printed(u), "xqxvq://d1:s1:f1:pv");
  u->dnref();
  three->dnref();
}

// A path segment "api" and what follows it are replaced by "files" and the ids, so "/svc/api/x"
// becomes "/svc/files/d/s/f/st". An address without that segment just gets the ids appended. The
// path is added unescaped, with a '/' put in front if it has none ("rel").
TEST(ZVVQURI, GenerateStreamURL) {
  const struct {
    const char* api;
    const char* uri;
    const char* url;
  } cases[] = {
      {"http://host/svc/api", "xqxvq://d1:s1:f1:tn", "http://host/svc/files/d1/s1/f1/tn"},
      {"http://host/svc/api", "xqxvq://d1:s1:f1", "http://host/svc/files/d1/s1/f1"},
      {"https://u:p@host:8443/svc/api/x", "xqxvq://d:s:f:st/a b", "https://u:p@host:8443/svc/files/d/s/f/st/a b"},
      {"http://host/svc/api", "xqxvq://d:s:f:st:rel", "http://host/svc/files/d/s/f/st/rel"},
      {"http://host/other", "xqxvq://d:s:f", "http://host/other/d/s/f"},
      {"http://host", "xqxvq://d:s:f", "http://host/d/s/f"},
  };
  for (const auto& c : cases) {
    IZVURL* api = NULL;
    IZVVQURI* uri = NULL;
    ASSERT_EQ(ZVURL__newFromString(&api, c.api), 0);
    ASSERT_EQ(ZVVQURI__newFromString(&uri, c.uri), 0);
    IZVURL* url = uri->generateStreamURL(api, NULL);
    ASSERT_NE(url, nullptr) << c.uri;
    char buf[256];
    url->toString(buf, sizeof(buf));
    EXPECT_STREQ(buf, c.url);
    url->dnref();
    uri->dnref();
    api->dnref();
  }

  IZVURL* api = NULL;
  ASSERT_EQ(ZVURL__newFromString(&api, "http://host/svc/api"), 0);
  IZVVQURI* noFile = NULL;
  ASSERT_EQ(ZVVQURI__newForService(&noFile, "d", "s"), 0);
  // Without a file id there is no stream to address, so the answer is null.
  EXPECT_EQ(noFile->generateStreamURL(api, NULL), nullptr);
  noFile->dnref();
  // A path that would have to be cut would name another resource.
  IZVVQURI* longPath = NULL;
  ASSERT_EQ(ZVVQURI__newFromString(&longPath, ("xqxvq://d:s:f:st/" + std::string(1100, 'a')).c_str()), 0);
  EXPECT_EQ(longPath->generateStreamURL(api, NULL), nullptr);
  longPath->dnref();
  api->dnref();
}

// An interface asked for through getifc() comes with a reference of its own, which has to be
// released apart from u.
TEST(ZVVQURI, Interfaces) {
  IZVVQURI* u = NULL;
  ASSERT_EQ(ZVVQURI__newFromString(&u, "vq://d"), 0);
  void* out = NULL;
  ASSERT_EQ(u->getifc(ZVTYPE_IID_IZVURI, &out), 0);
  EXPECT_EQ(printed((IZVURI*)out), "xqxvq://d");
  ((IZVURI*)out)->dnref();
  out = (void*)0x2;
  EXPECT_EQ(u->getifc(ZVTYPE_IID_IZVURL, &out), BRERR_NOENT);
  EXPECT_EQ(out, (void*)0x2);
  // The count reaches 0 only if the successful query's reference was given back and the refused
  // query added none.
  EXPECT_EQ(u->dnref(), 0u);
}

}  // namespace
