/*
 * Checks that the text helpers report the full length of a value even when the buffer is too short
 * or NULL, that the object helper hands out counted references, and that path links hold both
 * their object and their parent. The reference tests watch each TestObj through its count and
 * through a flag that must be set once the last reference is gone. Every reference a call hands
 * out is therefore given back before that flag is checked.
 */
#include "zvserialize.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "zvtestobj.h"

TEST(ZVRPCSerializeHelpers, TextHelpersBehaveLikeSnprintf) {
  char buf[4];
  memset(buf, 'Z', sizeof buf);
  // The result is the full length, 4, although only three characters and the terminator fit, so a
  // result equal to or above the buffer size means the text was cut.
  EXPECT_EQ(ZVRPCSerialize__stringHelper(buf, 4, "abcd", -1), 4);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ZVRPCSerialize__stringHelper(buf, 4, "abc", -1), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ZVRPCSerialize__stringHelper(NULL, 0, "abcdef", -1), 6);
  // An explicit length limits the source: 2 is returned, not the 6 of the whole text.
  EXPECT_EQ(ZVRPCSerialize__stringHelper(buf, 4, "abcdef", 2), 2);
  EXPECT_STREQ(buf, "ab");
  memset(buf, 'Z', sizeof buf);
  // A NULL text yields 0 and writes nothing, not even a terminator, so the Z from memset must
  // survive.
  EXPECT_EQ(ZVRPCSerialize__stringHelper(buf, 4, NULL, -1), 0);
  EXPECT_EQ(buf[0], 'Z');

  char out[64];
  struct Case {
    std::function<int(char*, unsigned)> call;
    const char* want;
  } cases[] = {
      {[](char* b, unsigned n) { return ZVRPCSerialize__intHelper(b, n, -2147483647 - 1); }, "-2147483648"},
      {[](char* b, unsigned n) { return ZVRPCSerialize__uintHelper(b, n, 4294967295u); }, "4294967295"},
      {[](char* b, unsigned n) { return ZVRPCSerialize__int64Helper(b, n, INT64_MIN); }, "-9223372036854775808"},
      {[](char* b, unsigned n) { return ZVRPCSerialize__uint64Helper(b, n, UINT64_MAX); }, "18446744073709551615"},
      {[](char* b, unsigned n) { return ZVRPCSerialize__doubleHelper(b, n, 2.5); }, "2.50"},
      {[](char* b, unsigned n) { return ZVRPCSerialize__sprintfHelper(b, n, "%s-%d", "x", 7); }, "x-7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(out, sizeof out), (int)strlen(c.want)) << c.want;
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(c.call(NULL, 0), (int)strlen(c.want)) << c.want;
  }
  EXPECT_EQ(ZVRPCSerialize__uint64Helper(NULL, 0, UINT64_MAX), 20);
  EXPECT_EQ(ZVRPCSerialize__uint64Helper(buf, sizeof buf, UINT64_MAX), 20);
  EXPECT_STREQ(buf, "184");

  unsigned char id[16];
  for (int i = 0; i < 16; i++) id[i] = (unsigned char)i;
  EXPECT_EQ(ZVRPCSerialize__uuidHelper(out, sizeof out, id), 32);
  EXPECT_STREQ(out, "000102030405060708090a0b0c0d0e0f");
  // Sixteen bytes give two hex digits each, so 32 is reported though only three digits fit.
  EXPECT_EQ(ZVRPCSerialize__uuidHelper(buf, sizeof buf, id), 32);
  EXPECT_STREQ(buf, "000");
}

TEST(ZVRPCSerializeHelpers, ObjectHelper) {
  bool gone = false;
  TestObj* obj = new TestObj(&gone);
  zvtype_t t = ZVTYPE_OWN;
  void* v = NULL;
  EXPECT_EQ(ZVRPCSerialize__objectHelper(&t, &v, NULL, ZVTYPE_IID_IZVITER), BRERR_NOENT);
  // Without a place for the result the call only tests for the interface, and the count stays at
  // 1.
  EXPECT_EQ(ZVRPCSerialize__objectHelper(&t, NULL, obj, ZVTYPE_IID_IZVITER), BRERR_NONE);
  EXPECT_EQ(obj->count(), 1);
  EXPECT_EQ(ZVRPCSerialize__objectHelper(&t, &v, obj, ZVTYPE_IID_IZVITER), BRERR_NONE);
  EXPECT_EQ(v, (void*)static_cast<IZVObj*>(obj));
  EXPECT_EQ(t, ZVTYPE_IID_IZVITER);
  EXPECT_EQ(obj->count(), 2);
  obj->dnref();
  t = ZVTYPE_IID_IZVMAP;  // an interface the object lacks
  v = NULL;
  EXPECT_EQ(ZVRPCSerialize__objectHelper(&t, &v, obj, ZVTYPE_IID_IZVITER), BRERR_NOENT);
  EXPECT_EQ(v, nullptr);
  obj->dnref();
  EXPECT_TRUE(gone);
}

TEST(ZVRPCPath, LinksHoldTheirObjectAndParent) {
  bool gone1 = false, gone2 = false;
  TestObj* a = new TestObj(&gone1);
  TestObj* b = new TestObj(&gone2);
  {
    ZVRPCPath top(a, NULL);
    // Declared after top, so it is destroyed first, while its parent still exists.
    ZVRPCPath inner(b, &top);
    EXPECT_EQ(a->count(), 2);
    EXPECT_EQ(b->count(), 2);
    IZVRPCPath* up = inner.getParent();
    EXPECT_EQ(up, &top);
    IZVObj* o = up->getObj();
    EXPECT_EQ(o, static_cast<IZVObj*>(a));
    // getObj and getParent both return counted references, which must be given back before the
    // counts are checked below.
    o->dnref();
    up->dnref();
    EXPECT_EQ(top.getParent(), nullptr);
    void* x = NULL;
    EXPECT_EQ(top.getifc(ZVTYPE_IID_IZVOBJ, &x), BRERR_NOTIMPL);
  }
  EXPECT_EQ(a->count(), 1);
  EXPECT_EQ(b->count(), 1);
  a->dnref();
  b->dnref();
  EXPECT_TRUE(gone1 && gone2);
}
