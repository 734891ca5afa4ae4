#include "vquri.h"

#include <gtest/gtest.h>

#include "logcapture.h"
#include "vqtestenv.h"
#include "zvvquri.h"

namespace {

const char* orNil(const char* s) { return s ? s : "(nil)"; }

// The shell's reading and the engine's reading of the same address, side by
// side: the rows show where they part.
struct Reading {
  const char* text;
  const char* shell[5];   // deviceid, serviceid, parentid, streamid, path
  const char* engine[5];  // deviceid, serviceid, fileid, streamid, path
  const char* written;    // stringValue
};

void expectBothReadings(const Reading& c) {
  VQURI* uri = nullptr;
  ASSERT_EQ(VQURI__newFromString(&uri, c.text), BRERR_NONE) << c.text;
  const char* got[5] = {uri->deviceid(), uri->serviceid(), uri->parentid(), uri->streamid(), uri->path()};
  for (int i = 0; i < 5; i++) EXPECT_STREQ(orNil(got[i]), c.shell[i]) << c.text << " field " << i;
  EXPECT_EQ(uri->stringValue().asText(), c.written) << c.text;
  uri->dnref();

  IZVVQURI* lib = nullptr;
  ASSERT_EQ(ZVVQURI__newFromString(&lib, c.text), BRERR_NONE) << c.text;
  const char* eng[5] = {lib->getDeviceid(), lib->getServiceid(), lib->getFileid(), lib->getStreamid(), lib->getPath()};
  for (int i = 0; i < 5; i++) EXPECT_STREQ(orNil(eng[i]), c.engine[i]) << c.text << " engine field " << i;
  lib->dnref();
}

TEST(VQURIParse, BothReadingsOfOneAddress) {
  const Reading cases[] = {
      {"vq://dev:svc",
       {"dev", "svc", "(nil)", "(nil)", "(nil)"},
       {"dev", "svc", "(nil)", "(nil)", "(nil)"},
       "xqxvq://dev:svc"},
      {"xqxvq://d:s:p:st:/a/b:c",
       {"d", "s", "p", "st", "/a/b"},
       {"d", "s", "p", "st", "/a/b:c"},
       "xqxvq://d:s:p:st/a/b"},
      {"xqxvq://d:s:folder/sub/x.jpg",
       {"d", "s", "folder/sub/x.jpg", "(nil)", "(nil)"},
       {"d", "s", "folder", "(nil)", "/sub/x.jpg"},
       "xqxvq://d:s:folder/sub/x.jpg"},
      {"xqxvq://d::p", {"d", "", "p", "(nil)", "(nil)"}, {"d", "", "p", "(nil)", "(nil)"}, "xqxvq://d::p"},
      {"xqxvq://d:s:p:st:path:more:fields",
       {"d", "s", "p", "st", "path"},
       {"d", "s", "p", "st", "path:more:fields"},
       "xqxvq://d:s:p:stpath"},
  };
  for (const Reading& c : cases) expectBothReadings(c);
}

// Texts at the edges of the two readings: where a field is empty, where the
// text ends on a ':', where a '/' stands before a ':' and where '%' appears.
TEST(VQURIParse, EdgeTextsInBothReadings) {
  const Reading cases[] = {
      // An empty path after the stream id is a path to the shell, none to the engine.
      {"xqxvq://d:s:p:st:", {"d", "s", "p", "st", ""}, {"d", "s", "p", "st", "(nil)"}, "xqxvq://d:s:p:st"},
      {"xqxvq://d:s:p:st::x", {"d", "s", "p", "st", ""}, {"d", "s", "p", "st", ":x"}, "xqxvq://d:s:p:st"},
      {"xqxvq://d:", {"d", "", "(nil)", "(nil)", "(nil)"}, {"d", "", "(nil)", "(nil)", "(nil)"}, "xqxvq://d:"},
      // Only the last id the engine reads ends at a '/'.
      {"xqxvq://d/x:s:f/y",
       {"d/x", "s", "f/y", "(nil)", "(nil)"},
       {"d/x", "s", "f", "(nil)", "/y"},
       "xqxvq://d/x:s:f/y"},
      {"xqxvq:///x", {"/x", "(nil)", "(nil)", "(nil)", "(nil)"}, {"", "(nil)", "(nil)", "(nil)", "/x"}, "xqxvq:///x"},
      // Neither reading decodes escapes: an id is the service's text as it stands.
      {"vq://d:s:a%3Ab%2F",
       {"d", "s", "a%3Ab%2F", "(nil)", "(nil)"},
       {"d", "s", "a%3Ab%2F", "(nil)", "(nil)"},
       "xqxvq://d:s:a%3Ab%2F"},
  };
  for (const Reading& c : cases) expectBothReadings(c);
}

// The shell keeps five fields; its log still shows every one it was given.
TEST(VQURIParse, LogShowsTheDroppedFields) {
  LogCapture log;
  Verbosity verbosity(8);
  VQURI* uri = nullptr;
  ASSERT_EQ(VQURI__newFromString(&uri, "vq://d:s:p:st:a:b::"), BRERR_NONE);
  uri->dnref();
  EXPECT_TRUE(log.contains("Parsed 'd:s:p:st:a:b::' into [\"d\",\"s\",\"p\",\"st\",\"a\",\"b\",\"\",\"\"]"));
}

TEST(VQURIParse, OtherSchemesAreRefused) {
  LogCapture log;
  Verbosity verbosity(8);
  for (const char* text : {"http://d:s:p", "xqxvq:/d", "", "VQ://d:s"}) {
    VQURI* uri = nullptr;
    EXPECT_EQ(VQURI__newFromString(&uri, text), BRERR_INVAL) << text;
    EXPECT_EQ(uri, nullptr);
  }
  EXPECT_EQ(VQURI__newFromString(nullptr, nullptr), BRERR_INVAL);
  EXPECT_TRUE(log.contains("Invalid URI Provided: http://d:s:p"));
  IZVVQURI* lib = nullptr;
  EXPECT_EQ(ZVVQURI__newFromString(&lib, "http://d:s:p"), BRERR_INVAL);
}

TEST(VQURIWrite, PresentFieldsAfterAMissingOneAndPathBehind) {
  // deviceid, an empty serviceid, a parent id and a path: the path sits
  // directly behind the last field, with no ':' before it.
  VQURI* uri = nullptr;
  ASSERT_EQ(VQURI__newFromString(&uri, "vq://dev::parent:stream:/docs"), BRERR_NONE);
  EXPECT_EQ(uri->stringValue().asText(), "xqxvq://dev::parent:stream/docs");
  uri->dnref();
  ASSERT_EQ(VQURI__newFromString(&uri, "vq://"), BRERR_NONE);
  EXPECT_EQ(uri->stringValue().asText(), "xqxvq://");
  uri->dnref();
}

TEST(VQURIStream, FilesAddressFromTheAPIURL) {
  struct Case {
    const char* uri;
    const char* stream;
    const char* api;
    const char* want;  // "(nil)" for none
  } cases[] = {
      {"vq://d:s:p", nullptr, "http://h.test:8080/svc/api", "http://h.test:8080/svc/files/d/s/p"},
      {"vq://d:s:p:st:/x.jpg", "pv", "https://h.test/svc/api/", "https://h.test/svc/files/pv/d/s/st/x.jpg"},
      {"vq://d:s:p:st:rel", nullptr, "https://h.test/other", "https://h.test/other/files/d/s/st/rel"},
      {"vq://d:s", nullptr, "https://h.test/svc/api", "(nil)"},
  };
  for (const Case& c : cases) {
    VQURI* uri = nullptr;
    ASSERT_EQ(VQURI__newFromString(&uri, c.uri), BRERR_NONE);
    VQValue got = uri->generateStreamURL(c.stream, c.api);
    EXPECT_EQ(got.isNil() ? "(nil)" : got.asText(), c.want) << c.uri;
    uri->dnref();
  }
}

TEST(VQURIStream, WithoutAPIURLTheServiceURL) {
  VQTestEnv env;
  ASSERT_TRUE(env.pref("svcurl", "http://svc.test:8080/kest/api"));
  env.start();
  VQURI* uri = nullptr;
  ASSERT_EQ(VQURI__newFromString(&uri, "vq://d:s:p"), BRERR_NONE);
  EXPECT_EQ(uri->generateStreamURL(nullptr, "").asText(), "http://svc.test:8080/kest/files/d/s/p");
  uri->dnref();
}

}  // namespace
