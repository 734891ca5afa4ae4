/*
 * Checks the VQUtil helpers against values worked out apart from them: the OS version against
 * Python's platform module, the rest against literal tables. URLs, maps and list iterators are
 * built through the ZV interfaces, and what comes out is compared as plain text, as a VQValue or
 * as its JSON. The ZV objects are reference counted, so the tests give their own references back
 * with dnref().
 */
#include "vqutil.h"

#include <gtest/gtest.h>

#include "logcapture.h"
#include "pyoracle.h"
#include "zviter.h"
#include "zvmap.h"
#include "zvstr.h"
#include "zvurl.h"

namespace {

TEST(VQUtilOS, VersionIsTheKernelRelease) {
  // Up to three leading numbers of the release are kept and a missing one counts as 0:
  // "6.8.0-45-generic" gives "Linux 6.8.0", and so does "6.8-rc1".
  const std::string want = run_python(
      "import platform, re\n"
      "n = re.match(r'(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?', platform.release()).groups()\n"
      "print('Linux ' + '.'.join(x or '0' for x in n), end='')");
  EXPECT_EQ(VQUtil__getOSVersion(), want);
}

TEST(VQUtilURL, PortShownOnlyWhenNotTheSchemeDefault) {
  struct Case {
    const char* url;
    const char* text;
  } cases[] = {
      {"http://h.test:80/svc/api", "http://h.test/svc/api"},
      {"http://h.test:8080/svc/api", "http://h.test:8080/svc/api"},
      {"https://h.test:443/svc/api", "https://h.test/svc/api"},
      {"https://h.test:80/svc/api", "https://h.test:80/svc/api"},
      {"ftp://h.test:2121/pub", "ftp://h.test/pub"},
      {"http://h.test", "http://h.test"},
  };
  for (const Case& c : cases) {
    IZVURL* url = nullptr;
    // ASSERT ends the test here on a failed parse, because the next lines use url.
    ASSERT_EQ(ZVURL__newFromString(&url, c.url), BRERR_NONE);
    EXPECT_EQ(VQUtil__convertIZVURL(url).asText(), c.text) << c.url;
    url->dnref();
  }
  EXPECT_TRUE(VQUtil__convertIZVURL(nullptr).isNil());
}

// Only http and https reach the browser: a script or a local file never.
TEST(VQUtilURL, WebAddressesAndTexts) {
  struct Case {
    const char* text;
    bool web;
  } cases[] = {
      {"https://ok.test/go/x", true}, {"http://h.test:8080/a", true}, {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},  {"ftp://h.test/pub", false},    {"", false},
      {nullptr, false},
  };
  // A null text has to be answered with false just like the empty one.
  for (const Case& c : cases) EXPECT_EQ(VQUtil__isWebURL(c.text), c.web) << (c.text ? c.text : "NULL");
  IZVURL* url = nullptr;
  ASSERT_EQ(ZVURL__newFromString(&url, "https://h.test/a%20b"), BRERR_NONE);
  IZVStr* own = url->toString();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(VQUtil__uriText(url), own->getString());
  own->dnref();
  url->dnref();
  EXPECT_EQ(VQUtil__uriText(nullptr), "");
  // The test keeps no pointer to the new string, so giving its reference back is left to the call.
  EXPECT_EQ(VQUtil__takeText(new ZVStrHeap("taken")), "taken");
  EXPECT_EQ(VQUtil__takeText(nullptr), "");
}

TEST(VQUtilPath, FolderNameIsTheLastNonEmptyComponent) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/home/u/Trip", "Trip"}, {"/home/u/Trip/", "Trip"}, {"/home/u/My Trip//", "My Trip"},
      {"Trip", "Trip"},         {"/", ""},                 {"/Music", "Music"},
  };
  // Trailing slashes are skipped, however many: "/home/u/My Trip//" gives "My Trip". "/" has no
  // non-empty component, so its name is empty.
  for (const Case& c : cases) EXPECT_EQ(VQUtil__folderName(c.path), c.name) << c.path;
}

TEST(VQUtilConvert, MapWithIntegerTextMapAndList) {
  ZVMap* map = new ZVMap("result", 1024, 1024, nullptr);
  // The JSON expected below lists the members in the order they were set, so the map has to keep
  // that order.
  ASSERT_EQ(map->setFlags(ZVMAP_FLAG_ORDERED), BRERR_NONE);
  ASSERT_EQ(map->setAtKey("count", ZVTYPE_INT, (void*)(intptr_t)5, 0), BRERR_NONE);
  ASSERT_EQ(map->setAtKey("name", "Home", 0), BRERR_NONE);
  ZVMap* child = map->createChild("user");
  ASSERT_EQ(child->setAtKey("email", "dev@kestrune.test", 0), BRERR_NONE);
  // The value travels as an untyped pointer, so the cast must pick the very interface that the
  // type id names. After the call the map keeps the child for the later conversion, and the test
  // drops its own reference.
  ASSERT_EQ(map->setAtKey("user", ZVTYPE_IID_IZVMAP, static_cast<IZVMap*>(child), 0), BRERR_NONE);
  child->dnref();
  ZVListIterator* list = new ZVListIterator(nullptr, ZVTYPE_IID_IZVOBJ, 0, "files");
  for (const char* t : {"a.jpg", "b.jpg"}) {
    ZVStrHeap* s = new ZVStrHeap(t);
    ASSERT_EQ(list->appendChild(static_cast<IZVStr*>(s)), BRERR_NONE);
    s->dnref();
  }
  // Rewinds the list after the appends, so that reading starts at a.jpg.
  ASSERT_EQ(list->reset(), BRERR_NONE);
  ASSERT_EQ(map->setAtKey("files", ZVTYPE_IID_IZVITER, static_cast<IZVIter*>(list), 0), BRERR_NONE);
  // A 16-byte binary has no counterpart in the converted value: its key stays and its value
  // becomes null.
  ASSERT_EQ(map->setAtKey("blob", ZVTYPE_BINARY16, (void*)"0123456789abcdef", 0), BRERR_NONE);

  VQValue v = VQUtil__convertIZVObj(static_cast<IZVMap*>(map), ZVTYPE_IID_IZVMAP);
  EXPECT_EQ(v.toJSON(),
            "{\"count\":5,\"name\":\"Home\",\"user\":{\"email\":\"dev@kestrune.test\"},"
            "\"files\":[\"a.jpg\",\"b.jpg\"],\"blob\":null}");
  EXPECT_EQ(v.get("count")->kind(), VQValue::INT);
  EXPECT_EQ(VQUtil__mapToDictionary(map), v);
  // The list can be read again by its owner.
  zvtype_t t = ZVTYPE_IID_IZVSTR;
  void* first = nullptr;
  // The conversion has walked the whole list, so getting a.jpg here shows that it rewound the
  // iterator afterwards.
  ASSERT_EQ(list->getNext(&t, &first), BRERR_NONE);
  EXPECT_STREQ(static_cast<IZVStr*>(first)->getString(), "a.jpg");
  static_cast<IZVStr*>(first)->dnref();
  list->dnref();
  map->dnref();
}

TEST(VQUtilConvert, UnknownObjectsAreLoggedAndNull) {
  LogCapture log;
  Verbosity verbosity(8);
  IZVURL* url = nullptr;
  ASSERT_EQ(ZVURL__newFromString(&url, "http://h.test/"), BRERR_NONE);
  // The URL is a real object, but the type id decides how it is read, and 0x1234 is not a known
  // one. The log must then show that id in hex.
  EXPECT_TRUE(VQUtil__convertIZVObj(url, 0x1234).isNil());
  EXPECT_TRUE(VQUtil__mapToDictionary(nullptr).isNil());
  EXPECT_TRUE(VQUtil__convertIZVObj(nullptr, 0).isNil());
  url->dnref();
  EXPECT_TRUE(log.contains("VQUtil__convertIZVObj {UNKNOWN-IZVOBJ}"));
  EXPECT_TRUE(log.contains("-- 0x1234"));
}

}  // namespace
