// Whole runs on the CPU stages, the reference of the OpenCL kernels, whose bytes are pinned: the same
// on every processor and thread count. The OpenCL road is held to the same bytes in dravik_gpu_test.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "burst.h"
#include "pinned_runs.h"

namespace vorta::dravik {
namespace {

TEST(DravikBytes, OneAndSixFrameRunsOnTheCpuStagesGiveTheirPinnedBytes) {
  for (const testing::PinnedRun& c : testing::kPinnedRuns) {
    HX_DRAVIK_Param mr;
    testing::Burst b = testing::integerBurst(c.frames);
    std::vector<uint16_t> out;
    testing::fillRecord(mr, b, c.frames, out, testing::kPinnedWb, 1.0f);
    ASSERT_EQ(testing::runOnCpuStages(mr), kOk);
    EXPECT_GT(testing::meanOf(out), 1000u);  // a picture, not an empty output
    EXPECT_EQ(testing::fnv(out), c.hash) << c.frames;
  }
}

}  // namespace
}  // namespace vorta::dravik
