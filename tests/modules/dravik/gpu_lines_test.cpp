// What the frame stages print when a launch fails: one line for the failed call under its step's
// name, then the stage's own line, and nothing per argument.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/dravik/frame_stages.h"
#include "modules/dravik/gpu_stages.h"
#include "runtime/opencl/entry_table.h"
#include "runtime/opencl/fake_driver.h"

namespace vorta::dravik {
namespace {

constexpr int kSide = 672;

TEST(DravikGpuLines, AFailedLaunchPrintsItsStepsLinesOnly) {
  struct Case {
    const char* what;
    bool grid;     // lens shading on: its launch comes first
    bool block;    // fail in the block's normalisation rather than the frame stages
    bool enqueue;  // the enqueue fails rather than an argument
    const char* call;
    const char* process;
  };
  const Case cases[] = {
      {"luminance argument", false, false, false, "clSetKernelArg Luminary_kernel_ocl",
       "process Luminary_kernel_ocl"},
      {"luminance enqueue", false, false, true, "clEnqueueNDRangeKernel Luminary_kernel_ocl",
       "process Luminary_kernel_ocl"},
      {"shading argument", true, false, false, "clSetKernelArg lens_shade_kernel_ocl",
       "process tolq_lens_shade_ocl"},
      {"normalisation argument", false, true, false, "clSetKernelArg VST_kernel_ocl",
       "process VST_kernel_ocl"},
  };
  for (const Case& c : cases) {
    cl::testing::resetFake({.vendor = "ARM"});
    cl::testing::fake().maps = true;
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    std::unique_ptr<FrameStages> stages;
    ASSERT_EQ(makeGpuStages(&stages), kOk) << c.what;
    std::vector<uint16_t> frame(static_cast<size_t>(kSide) * kSide, 500);
    std::vector<int16_t> lum(static_cast<size_t>(kSide) * kSide / 4),
        gains(static_cast<size_t>(kSide) * kSide);
    std::vector<float> table(4 * 4, 1.0f);
    std::vector<uint16_t> net(static_cast<size_t>(264) * 264 * 12);
    OclAIBayerPara p;
    p.brows = p.bcols = kSide;
    p.rawdark = 64, p.rawsat = 4095;
    if (c.grid) p.grid = {{table.data(), table.data() + 4, table.data() + 8, table.data() + 12}, 2, 2};
    p.block_num = 1;
    // Shared buffers: the fake driver imports them and copies nothing back.
    p.block[0] = {net.data(), 5};
    const std::vector<SharedView> frames{{frame.data(), 3}}, lums{{lum.data(), 4}};
    auto& fake = cl::testing::fake();
    (c.enqueue ? fake.enqueueFailures : fake.argFailures) = c.block ? 0 : 1;
    ::testing::internal::CaptureStderr();
    Status st = stages->shadeAndLuminance(p, 0, frames, {gains.data(), 6}, lums);
    if (c.block && st == kOk) {
      p.warp_count = 1;
      st = stages->beginBlocks(p, frames, {{nullptr, 0}}, 0);
      fake.argFailures = 1;
      BlockJob job{{0, 0, 264, 264}, {{0, 0, 264, 264}}, {{0, 0, 132, 132}}};
      if (st == kOk) st = stages->block(job, 0);
    }
    const std::string text = ::testing::internal::GetCapturedStderr();
    fake.argFailures = fake.enqueueFailures = 0;
    stages->endBlocks();
    EXPECT_NE(st, kOk) << c.what;
    const std::string call = std::string("OpenCL Error: func ") + c.call + " failed! error code = ";
    const size_t at = text.find(call);
    EXPECT_NE(at, std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find(call, at + 1), std::string::npos) << c.what << ": the failure is told once\n" << text;
    const size_t process = text.find(std::string(c.process) + " " + std::to_string(st) + "\n");
    EXPECT_NE(process, std::string::npos) << c.what << "\n" << text;
    EXPECT_GT(process, at) << c.what;
    // Neither a line per argument nor an unlabelled call.
    EXPECT_EQ(text.find("argument "), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("func clSetKernelArg failed"), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("func clEnqueueNDRangeKernel failed"), std::string::npos) << c.what << "\n" << text;
  }
}

TEST(DravikGpuLines, ASlotThatCannotBeBoundFailsTheStageThatReadsIt) {
  // Binding reports nothing itself: the luminance stage finds the empty slot before any launch and
  // the run names that stage.
  struct Case {
    const char* what;
    int failedImports;  // in binding order: the gain planes, frame 0's luminance, frame 0
    bool grid;
    const char* process;
  };
  const Case cases[] = {
      {"luminance plane", 2, false, "process Luminary_kernel_ocl"},
      {"gain planes", 1, true, "process tolq_lens_shade_ocl"},
  };
  for (const Case& c : cases) {
    cl::testing::resetFake({.vendor = "ARM"});
    cl::testing::fake().maps = true;
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    std::unique_ptr<FrameStages> stages;
    ASSERT_EQ(makeGpuStages(&stages), kOk) << c.what;
    std::vector<uint16_t> frame(static_cast<size_t>(kSide) * kSide, 500);
    std::vector<int16_t> lum(static_cast<size_t>(kSide) * kSide / 4),
        gains(static_cast<size_t>(kSide) * kSide);
    std::vector<float> table(4 * 4, 1.0f);
    OclAIBayerPara p;
    p.brows = p.bcols = kSide;
    p.rawdark = 64, p.rawsat = 4095;
    if (c.grid) p.grid = {{table.data(), table.data() + 4, table.data() + 8, table.data() + 12}, 2, 2};
    cl::testing::fake().failNext["clImportMemoryARM"] = c.failedImports;
    ::testing::internal::CaptureStderr();
    const Status st =
        stages->shadeAndLuminance(p, 0, {{frame.data(), 3}}, {gains.data(), 6}, {{lum.data(), 4}});
    const std::string text = ::testing::internal::GetCapturedStderr();
    stages->endBlocks();
    EXPECT_EQ(st, kBadState) << c.what;
    EXPECT_EQ(stages->failedCall(), StageCall::kShadeAndLuminance) << c.what;
    EXPECT_NE(text.find(std::string(c.process) + " 5\n"), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(cl::testing::fake().enqueueCalls, 0) << c.what;
  }
}

}  // namespace
}  // namespace vorta::dravik
