// The multiplexer slot: empty as in every program of the system, and the
// references it takes and gives back when a multiplexer is installed.
#include "zvsvcmultiplex.h"

#include <gtest/gtest.h>

namespace {

class FakeMultiplex : public ZVObjBase<IZVSVCMultiplex> {
 public:
  explicit FakeMultiplex(bool* gone) : gone_(gone) {}
  brerror_t getServiceByDevice(IZVSVCService**, const char*) override { return BRERR_NOENT; }
  brerror_t getServiceEventSource(IZVServiceEventSource**) override { return BRERR_NOENT; }
  int count() const { return refcount(); }

 private:
  // Private, so the object can only go through its last dnref; the flag outlives it and tells the
  // test when that happened.
  ~FakeMultiplex() override { *gone_ = true; }
  void* ifcfor(zvtype_t) override { return NULL; }
  bool* gone_;
};

TEST(ZVSVCMultiplex, EmptySlotAnswersNoEntryAndLeavesTheOutput) {
  // A marker, never dereferenced, that shows whether the output was written.
  IZVSVCMultiplex* m = reinterpret_cast<IZVSVCMultiplex*>(0x1);
  EXPECT_EQ(ZVSVCMultiplex__getInstance(&m), BRERR_NOENT);
  EXPECT_EQ(m, reinterpret_cast<IZVSVCMultiplex*>(0x1));
}

TEST(ZVSVCMultiplex, InstalledMultiplexIsReferencedAndReleased) {
  bool gone1 = false, gone2 = false;
  FakeMultiplex* a = new FakeMultiplex(&gone1);
  FakeMultiplex* b = new FakeMultiplex(&gone2);
  ASSERT_EQ(ZVSVCMultiplex__setInstance(a), BRERR_NONE);
  a->dnref();  // the slot keeps it
  EXPECT_FALSE(gone1);

  IZVSVCMultiplex* got = NULL;
  ASSERT_EQ(ZVSVCMultiplex__getInstance(&got), BRERR_NONE);
  EXPECT_EQ(got, static_cast<IZVSVCMultiplex*>(a));
  // One reference is the slot's, the other came with getInstance and is given back below.
  EXPECT_EQ(a->count(), 2);
  got->dnref();

  // Replacing a drops the slot's reference, by now the last one, so a is destroyed inside this
  // call.
  EXPECT_EQ(ZVSVCMultiplex__setInstance(b), BRERR_NONE);
  EXPECT_TRUE(gone1);
  EXPECT_EQ(b->count(), 2);
  b->dnref();
  // Passing NULL empties the slot and releases b, whose creating reference was dropped just
  // before.
  EXPECT_EQ(ZVSVCMultiplex__setInstance(NULL), BRERR_NONE);
  EXPECT_TRUE(gone2);
  EXPECT_EQ(ZVSVCMultiplex__getInstance(&got), BRERR_NOENT);
}

}  // namespace
