// The frame stages' launches on a driver that records them: each kernel's arguments in order, its
// range and its work-group size; and what they print when a launch fails: one line for the failed
// call under its step's name, then the stage's own line, and nothing per argument.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(DravikGpuLaunches, EachKernelTakesItsArgumentsInOrderOverItsRange) {
  // Two 1024 x 1024 frames of a 12-bit RGGB sensor, a 4 x 3 shading grid, and one block of 512 x 512
  // pixels at (16, 32) whose second frame is staged from the window (8, 16, 256, 128).
  cl::testing::resetFake({.vendor = "ARM"});
  cl::testing::fake().maps = true;
  const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
  std::unique_ptr<FrameStages> stages;
  ASSERT_EQ(makeGpuStages(&stages), kOk);
  constexpr int kFrame = 1024, kHalf = kFrame / 2;
  std::vector<uint16_t> frame0(static_cast<size_t>(kFrame) * kFrame, 500), frame1 = frame0;
  std::vector<int16_t> lum0(static_cast<size_t>(kHalf) * kHalf), lum1 = lum0, gains(4 * lum0.size());
  std::vector<float> table(4 * 12, 1.0f), flow(static_cast<size_t>(kHalf) * kFrame);
  const int netWidth = 264 * 12 * 2;
  std::vector<uint16_t> net(static_cast<size_t>(264) * netWidth);
  OclAIBayerPara p;
  p.brows = p.bcols = kFrame;
  p.rawdark = 64, p.rawsat = 4095;
  p.ispgain = 1.0f;
  p.wbbgr[0] = 2.0f, p.wbbgr[1] = 1.0f, p.wbbgr[2] = 1.5f;
  p.grid = {{table.data(), table.data() + 12, table.data() + 24, table.data() + 36}, 4, 3};
  p.block_num = 1, p.block_height = 264, p.block_width = netWidth;
  p.block[0] = {net.data(), 5};
  const std::vector<SharedView> frames{{frame0.data(), 3}, {frame1.data(), 7}};
  // RGGB: phase colours 2, 1, 1, 0 (0 blue, 1 green, 2 red).
  constexpr uint32_t kPhases = 2u | 1u << 2 | 1u << 4 | 0u << 6;
  ASSERT_EQ(
      stages->shadeAndLuminance(p, kPhases, frames, {gains.data(), 6}, {{lum0.data(), 4}, {lum1.data(), 8}}),
      kOk);
  p.warp_count = 2;
  p.normalise = {.colour = {2, 1, 1, 0},
                 .channel = {0, 1, 1, 2},
                 .rawdark = 64,
                 .cvtK = 1.25f,
                 .cvtB = -3.0f,
                 .inv = 1.0f / 4031.0f,
                 .gain = {2.0f, 1.0f, 1.5f},
                 .maxValue = 0.75f,
                 .quant = 1,
                 .scale = 0.5f,
                 .zeroPoint = 9};
  ASSERT_EQ(stages->beginBlocks(p, frames, {{nullptr, 0}, {flow.data(), 9}}, 0), kOk);
  const BlockJob job{{16, 32, 512, 512}, {{16, 32, 512, 512}, {8, 16, 256, 128}}, {{}, {4, 6, 128, 64}}};
  ASSERT_EQ(stages->block(job, 0), kOk);
  stages->endBlocks();

  const auto& fake = cl::testing::fake();
  using Size = std::array<size_t, 3>;
  struct Launch {
    const char* kernel;
    size_t args;
    Size global, local;  // a local size of zeros leaves the group to the driver
  };
  const Launch launches[] = {
      {"Knl_lenshade", 10, {512, 512, 0}, {256, 4, 0}},
      {"Knl_Luminary", 11, {256, 512, 0}, {256, 1, 0}},  // two cells per work item
      {"Knl_Luminary", 11, {256, 512, 0}, {256, 1, 0}},
      {"Knl_VSTnorm3", 28, {256, 256, 0}, {64, 1, 0}},  // one work item per 2 x 2 cell
      {"Knl_VSTnorm3", 28, {128, 64, 0}, {64, 1, 0}},
      {"Knl_remap_inter_nearest_border_reflect_flow", 20, {512, 512, 0}, {4, 32, 0}},
  };
  ASSERT_EQ(fake.launchedKernels.size(), std::size(launches));
  for (size_t i = 0; i < std::size(launches); ++i) {
    SCOPED_TRACE("launch " + std::to_string(i));
    EXPECT_EQ(fake.launchedKernels[i], launches[i].kernel);
    EXPECT_EQ(fake.launchArgs[i].size(), launches[i].args);
    EXPECT_EQ(fake.globalSizes[i], launches[i].global);
    EXPECT_EQ(fake.localSizes[i], launches[i].local);
  }
  // The values of every argument that is not a buffer, by launch and index. The luminance gains are
  // the white balance of each phase's colour times ispgain x (2047 / (4095 - 64)).
  const float f = 1.0f * (2047.0f / 4031.0f);
  struct Arg {
    size_t launch;
    cl_uint index;
    uint32_t value;
  };
  const Arg args[] = {
      // shading: tablecols = 4 x 4, the plane distance, cols, rows, xmul = 3 / 512, ymul = 2 / 512, no crop
      {0, 1, 16},
      {0, 3, 512 * 512},
      {0, 4, 512},
      {0, 5, 512},
      {0, 6, bitsOf(3.0f / 512.0f)},
      {0, 7, bitsOf(2.0f / 512.0f)},
      {0, 8, 0},
      {0, 9, 0},
      // luminance of frame 1: src_step, dst_step, g0 .. g3 (red, green, green, blue), lo, hi, black
      {2, 1, 1024},
      {2, 3, 512},
      {2, 4, bitsOf(1.5f * f)},
      {2, 5, bitsOf(1.0f * f)},
      {2, 6, bitsOf(1.0f * f)},
      {2, 7, bitsOf(2.0f * f)},
      {2, 8, 0},
      {2, 9, 2047},
      {2, 10, 64},
      // the reference into the network input: its row, the constants, colours, window and channels
      {3, 1, 1024},
      {3, 3, static_cast<uint32_t>(netWidth)},
      {3, 4, bitsOf(1.25f)},
      {3, 5, bitsOf(-3.0f)},
      {3, 6, bitsOf(1.0f / 4031.0f)},
      {3, 7, bitsOf(2.0f)},
      {3, 8, bitsOf(1.0f)},
      {3, 9, bitsOf(1.5f)},
      {3, 10, bitsOf(0.0f)},
      {3, 11, bitsOf(0.75f)},
      {3, 12, 2},
      {3, 13, 1},
      {3, 14, 1},
      {3, 15, 0},
      {3, 16, 64},
      {3, 17, 16},
      {3, 18, 32},
      {3, 19, 0},
      {3, 20, 1},
      {3, 21, 1},
      {3, 22, 2},
      {3, 23, 1},
      {3, 24, bitsOf(0.5f)},
      {3, 25, 9},
      {3, 26, 0},
      {3, 27, 2},
      // frame 1 into the staging image: 3 values per pixel of its window
      {4, 3, 3 * 256},
      {4, 17, 8},
      {4, 18, 16},
      {4, 26, 1},
      {4, 27, 2},
      // the warp: staged row, network row, flow row, the half window's offsets (x in floats), the staged
      // window, the block's origin, their repeats, the frame and the count
      {5, 1, 3 * 256},
      {5, 3, static_cast<uint32_t>(netWidth)},
      {5, 5, 1024},
      {5, 6, 6},
      {5, 7, 8},
      {5, 8, 256},
      {5, 9, 128},
      {5, 10, 16},
      {5, 11, 32},
      {5, 12, 8},
      {5, 13, 16},
      {5, 14, 16},
      {5, 15, 32},
      {5, 16, 8},
      {5, 17, 16},
      {5, 18, 1},
      {5, 19, 2},
  };
  for (const Arg& a : args) {
    SCOPED_TRACE("launch " + std::to_string(a.launch) + " argument " + std::to_string(a.index));
    const auto& set = fake.launchArgs[a.launch];
    ASSERT_EQ(set.count(a.index), 1u);
    const std::vector<unsigned char>& bytes = set.at(a.index);
    ASSERT_EQ(bytes.size(), 4u);
    uint32_t got = 0;
    std::memcpy(&got, bytes.data(), sizeof got);
    EXPECT_EQ(got, a.value);
  }
}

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
