/*
 * Builds a VQService from an address, from two ids and from a page object, and compares the ids
 * and API URL it then reports. An address without a service id and a value that is no page object
 * are refused with BRERR_INVAL.
 */
#include "vqservice.h"

#include <gtest/gtest.h>

#include "vquri.h"

namespace {

// Gives null a printable form; an empty API URL has to read back as null.
const char* orNil(const char* s) { return s ? s : "(nil)"; }

TEST(VQServiceMake, FromAddressIdsAndPageObject) {
  VQURI* uri = nullptr;
  ASSERT_EQ(VQURI__newFromString(&uri, "vq://dev:svc:parent"), BRERR_NONE);
  VQService* s = nullptr;
  ASSERT_EQ(VQService__newWithURI(&s, uri, ""), BRERR_NONE);
  EXPECT_STREQ(s->deviceid(), "dev");
  EXPECT_STREQ(s->serviceid(), "svc");
  EXPECT_STREQ(orNil(s->apiurl()), "(nil)");
  s->dnref();
  ASSERT_EQ(VQService__newWithURI(&s, uri, "https://h.test/svc/api"), BRERR_NONE);
  EXPECT_STREQ(orNil(s->apiurl()), "https://h.test/svc/api");
  s->dnref();
  uri->dnref();

  ASSERT_EQ(VQURI__newFromString(&uri, "vq://dev"), BRERR_NONE);
  // After dnref the pointer still holds the old address, so it is cleared to show that a refusal
  // leaves it null.
  s = nullptr;
  EXPECT_EQ(VQService__newWithURI(&s, uri, nullptr), BRERR_INVAL);
  EXPECT_EQ(s, nullptr);
  uri->dnref();

  ASSERT_EQ(VQService__newWithIds(&s, "d", "s", nullptr), BRERR_NONE);
  EXPECT_STREQ(orNil(s->apiurl()), "(nil)");
  s->dnref();

  VQValue page = VQValue::map();
  page.set("deviceid", VQValue("pd"));
  page.set("serviceid", VQValue("ps"));
  page.set("url", VQValue("http://p.test/svc/api"));
  ASSERT_EQ(VQService__newWithPageObject(&s, page), BRERR_NONE);
  EXPECT_STREQ(s->deviceid(), "pd");
  EXPECT_STREQ(s->serviceid(), "ps");
  EXPECT_STREQ(s->apiurl(), "http://p.test/svc/api");
  s->dnref();
  EXPECT_EQ(VQService__newWithPageObject(&s, VQValue("not a page object")), BRERR_INVAL);
}

}  // namespace
