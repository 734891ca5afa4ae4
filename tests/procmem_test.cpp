// The memory probe the budget tests share: a step measured in a child, and
// a child that never answers ended at the caller's bound instead of
// holding the test for ever.
#include "procmem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

TEST(ProcMem, AChildThatAnswersIsMeasuredAndOneThatHangsIsKilledAtItsBound) {
  if (!procmem::resetPeak()) GTEST_SKIP() << "no /proc/self/clear_refs";
  int got = 0;
  const long grew = procmem::peakGrowthInChild(
      [] {
        std::vector<char> touched(32 << 20, 1);
        return (int)touched[12345] + 6;
      },
      &got);
  EXPECT_EQ(got, 7);
  // The peak is read in pages the kernel counts; what the child held before
  // the step may already cover a little of it.
  EXPECT_GE(grew, 28l << 20) << "most of the 32 MiB the step touched";
  got = 0;
  EXPECT_EQ(procmem::peakGrowthInChild(
                [] {
                  for (;;) pause();
                  return 0;
                },
                &got, 1),
            -2);
  EXPECT_EQ(got, 0) << "no result from a child that gave none";
}

}  // namespace
