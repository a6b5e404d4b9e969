// The dense search on the OpenCL device against its CPU form, which runs the same arithmetic in the
// same order: equal flows for both search schedules and both launch forms, and the known shifts found;
// and the whole-plane form's launches, each with its range, group size, arguments and flush.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/flow/dense_flow.h"
#include "image/flow/gpu_dense_flow.h"
#include "runtime/opencl/entry_table.h"
#include "runtime/opencl/fake_driver.h"
#include "runtime/opencl/runtime.h"
#include "runtime/opencl/users.h"

namespace vorta::flow {
namespace {

constexpr GrayCurve kCurve{1.0f / 2047.0f, 1.099f, -0.099f, 4.5137744f, 0.018f, 0.45f};

// The gray curve as the device's kernel works it.
std::array<uint8_t, 2048> grayTable() {
  std::array<uint8_t, 2048> t{};
  for (int i = 0; i < 2048; ++i) {
    const float l = static_cast<float>(i) * kCurve.ddiv;
    const float v = l < kCurve.d0 ? kCurve.c0 * l : kCurve.a0 * std::pow(l, kCurve.g0) + kCurve.b0;
    t[i] = static_cast<uint8_t>(std::clamp(std::nearbyint(v * 255.0f), 0.0f, 255.0f));
  }
  return t;
}

// The settings of the multi-frame fusion's flow: propagation scans with small patches at level 1,
// single rounds of descent with large ones above, and the depth given.
DisSettings scansAndDescent(int coarsest) {
  DisSettings s;
  s.coarsest = coarsest;
  for (int l = 0; l < kMaxLevels; ++l) {
    s.levels[l] = l == 1 ? LevelSettings{8, 6, 4, 8} : LevelSettings{32, 24, 16, 32};
    s.levels[l].type = l < 2 ? SearchType::kPropagation : SearchType::kDescentPasses;
  }
  return s;
}

// The tile preset: finest level 0, patches of 16 on a stride of 8 at every level.
DisSettings tilePreset(int coarsest) {
  DisSettings s = scansAndDescent(coarsest);
  s.finest = 0;
  for (LevelSettings& l : s.levels) l = {16, 8, 8, 16, l.type};
  return s;
}

struct Burst {
  int rows, cols;
  std::vector<std::vector<int16_t>> lum;
};

// A texture moved by (2.6, -1.8) in frame 1 and (-4, 3.2) in frame 2.
Burst texture(int rows, int cols) {
  const double shift[3][2] = {{0, 0}, {2.6, -1.8}, {-4, 3.2}};
  Burst b{rows, cols, std::vector<std::vector<int16_t>>(3, std::vector<int16_t>(size_t(rows) * cols))};
  for (int f = 0; f < 3; ++f)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const double u = x - shift[f][0], v = y - shift[f][1];
        b.lum[f][size_t(y) * cols + x] = static_cast<int16_t>(
            900 + 500 * std::sin(u * 0.19) * std::cos(v * 0.13) + 300 * std::sin((u + 2 * v) * 0.07));
      }
  return b;
}

// The CPU form over the window, into fields of the plane's size.
void cpuFlow(const DisSettings& s, const Burst& b, hx::Rect w, std::vector<std::vector<float>>& flows) {
  static const std::array<uint8_t, 2048> kTable = grayTable();
  auto gray = [&](int f) {
    std::vector<uint8_t> g(size_t(w.width) * w.height);
    for (int y = 0; y < w.height; ++y)
      for (int x = 0; x < w.width; ++x)
        g[size_t(y) * w.width + x] =
            kTable[std::clamp<int>(b.lum[f][size_t(w.y + y) * b.cols + w.x + x], 0, 2047)];
    return g;
  };
  DenseFlow search(s);
  if (!search.setReference(gray(0).data(), w.height, w.width, w.width)) return;
  std::vector<float> field(size_t(w.width) * w.height * 2);
  for (int f = 1; f < 3; ++f) {
    search.search(gray(f).data(), w.width, field.data());
    for (int y = 0; y < w.height; ++y)
      std::copy_n(field.begin() + ptrdiff_t(y) * w.width * 2, w.width * 2,
                  flows[f].begin() + (ptrdiff_t(w.y + y) * b.cols + w.x) * 2);
  }
}

class DenseFlowOnDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cl::Runtime::start(cl::kPlevUser, &rt_, cl::CpuForm::kNone), kOk); }

  Status gpuFlow(const DisSettings& s, Burst& b, hx::Rect w, std::vector<std::vector<float>>& flows,
                 int fd = 0, FlowLaunches form = FlowLaunches::kWindow) {
    const int f = static_cast<int>(form);
    GpuDenseFlow& flow = flows_[f];
    if (!made_[f]) {
      if (const Status st = flow.create(*rt_, {.settings = s, .curve = kCurve, .launches = form}); st != kOk)
        return st;
      made_[f] = true;
    }
    flow.setSettings(s);
    std::vector<SharedPlane> lum, out;
    for (auto& l : b.lum) lum.push_back({l.data(), fd});
    for (auto& f : flows) out.push_back({f.data(), 0});
    return flow.run(lum, b.rows, b.cols, 3, w, out);
  }

  std::unique_ptr<cl::Runtime> rt_;
  GpuDenseFlow flows_[2];
  bool made_[2] = {};
};

TEST_F(DenseFlowOnDevice, BothSchedulesGiveTheCpuFlowAndFindTheShifts) {
  Burst b = texture(300, 398);
  struct Case {
    const char* name;
    DisSettings settings;
    hx::Rect window;
    int levels;     // the coarsest searched, finest 1
    bool descends;  // scans alone only carry the vectors they start from, zero here
  };
  const Case cases[] = {
      {"rows and two rounds, depth of the window", DisSettings{}, {16, 20, 380, 260}, 2, true},
      {"scans and descent, depth given", scansAndDescent(2), {0, 0, 398, 300}, 2, true},
      {"scans alone", scansAndDescent(1), {10, 6, 380, 280}, 1, false},
      // Level 4 (24 x 18) cannot hold a patch of 32: searched from level 3.
      {"scans and descent, too deep", scansAndDescent(4), {0, 0, 398, 300}, 3, true},
      // Level 0 is the window itself: copied, not resized, and its flow copied out unscaled.
      {"tile preset from level 0", tilePreset(3), {0, 0, 398, 300}, 3, true},
  };
  // The plane form's copies and smoothing run 398 / 4 and 796 / 8 items of four pixels: the last item of
  // each row writes the two pixels past them, or they would keep 7 and differ from the CPU flow.
  for (const Case& c : cases)
    for (const FlowLaunches form : {FlowLaunches::kWindow, FlowLaunches::kPlane}) {
      const bool whole =
          c.window.x == 0 && c.window.y == 0 && c.window.width == b.cols && c.window.height == b.rows;
      SCOPED_TRACE(std::string(c.name) + (form == FlowLaunches::kPlane ? ", whole plane form" : ""));
      EXPECT_EQ(coarsestLevel(c.window.width, c.window.height, c.settings), c.levels);
      std::vector<std::vector<float>> cpu(3, std::vector<float>(size_t(b.rows) * b.cols * 2, 7.0f)),
          gpu = cpu;
      if (form == FlowLaunches::kPlane && !whole) {
        // Its kernels take no window offsets.
        EXPECT_EQ(gpuFlow(c.settings, b, c.window, gpu, 0, form), kInvalidArgument);
        continue;
      }
      cpuFlow(c.settings, b, c.window, cpu);
      ASSERT_EQ(gpuFlow(c.settings, b, c.window, gpu, 0, form), kOk);
      for (int f = 1; f < 3; ++f) EXPECT_EQ(cpu[f], gpu[f]) << "frame " << f;
      // Inside the window the fields hold the shifts; outside they keep their values.
      const size_t mid = (size_t(b.rows / 2) * b.cols + b.cols / 2) * 2;
      const float want[4] = {2.6f, -1.8f, -4.0f, 3.2f};
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(gpu[1 + k / 2][mid + k % 2], c.descends ? want[k] : 0.0f, 0.2f) << k;
      if (c.window.x > 0) {
        EXPECT_EQ(gpu[1][0], 7.0f);
      }
    }
}

// The whole-plane form on a driver that records its launches, over a plane of 258 x 128: levels 0 and 1
// only propagate (patch 16, stride 8), level 2 (64 x 32) descends. Each kernel runs over its plain
// range, with its fixed group size where that divides the range, every launch is flushed at once, and
// the gray image and the smoothing take no window offsets.
TEST(DenseFlowPlaneLaunches, EachKernelRunsOverItsRangeWithItsGroupAndIsFlushed) {
  const int rows = 128, cols = 258;
  DisSettings s;
  s.finest = 0;
  s.coarsest = 2;
  for (int l = 0; l < kMaxLevels; ++l)
    s.levels[l] = {16, 8, 8, 16, l < 2 ? SearchType::kPropagation : SearchType::kDescentPasses};
  ASSERT_EQ(coarsestLevel(cols, rows, s), 2);
  auto bits = [](const std::vector<unsigned char>& v) {
    uint32_t u = 0;
    if (v.size() == sizeof u) std::memcpy(&u, v.data(), sizeof u);
    return u;
  };
  using Size = std::array<size_t, 3>;
  struct Vendor {
    const char* name;
    Size boxGroup;  // the smoothing's group: {2, 2} on ARM, {32, 8} on Qualcomm, none elsewhere
  };
  for (const Vendor v :
       {Vendor{"ARM", {2, 2, 0}}, Vendor{"QUALCOMM", {32, 8, 0}}, Vendor{"Other", {0, 0, 0}}}) {
    SCOPED_TRACE(v.name);
    cl::testing::resetFake({.vendor = v.name});
    cl::testing::FakeState& fake = cl::testing::fake();
    fake.maps = true;
    {
      const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
      std::unique_ptr<cl::Runtime> rt;
      ASSERT_EQ(cl::Runtime::start(cl::kPlevUser, &rt, cl::CpuForm::kNone), kOk);
      GpuDenseFlow flow;
      ASSERT_EQ(flow.create(*rt, {.settings = s, .curve = kCurve, .launches = FlowLaunches::kPlane}), kOk);
      std::vector<int16_t> lum0(size_t(rows) * cols, 900), lum1 = lum0;
      std::vector<float> field0(size_t(rows) * cols * 2), field1 = field0;
      const int before = fake.enqueueCalls;
      const auto first = static_cast<ptrdiff_t>(fake.launchedKernels.size());
      // The fake driver reads nothing back: the run ends in a failed read, after its launches.
      ::testing::internal::CaptureStderr();
      // Only the launches are looked at, whatever the run answers.
      static_cast<void>(flow.run({{lum0.data(), 0}, {lum1.data(), 0}}, rows, cols, 2, {0, 0, cols, rows},
                                 {{field0.data(), 0}, {field1.data(), 0}}));
      ::testing::internal::GetCapturedStderr();
      // Every launch, and nothing else, is followed by a flush.
      std::vector<int> each(fake.enqueueCalls - before);
      for (size_t i = 0; i < each.size(); ++i) each[i] = before + 1 + static_cast<int>(i);
      EXPECT_EQ(fake.flushedAfter, each);
      struct Launch {
        const char* kernel;
        Size global, group;
        size_t args;
      };
      const Launch want[] = {
          // {L.width, L.height}; 258 is no whole number of groups of 32, so the driver chooses.
          {"Knl_CalGrayImg", {258, 128, 0}, {0, 0, 0}, 14},
          // Level 0 has the gray image's width: copied, width / 4 items of four.
          {"Knl_CopyDataUchar", {64, 128, 0}, {32, 8, 0}, 8},
          {"Knl_SetZero", {32, 32, 0}, {32, 16, 0}, 3},
          // ws = (64 - 16) / 8 + 1 = 7 and hs = (32 - 16) / 8 + 1 = 3 patches, 16 items each.
          {"Knl_patch_inverse_search_fwd_1", {48, 0, 0}, {16, 0, 0}, 15},
          {"Knl_patch_inverse_search_fwd_2", {112, 3, 0}, {16, 1, 0}, 23},
          {"Knl_patch_inverse_search_bwd_2", {112, 3, 0}, {16, 1, 0}, 22},
          {"Knl_densification", {64, 32, 0}, {16, 1, 0}, 13},
          // The flow field: 516 values a row, eight an item.
          {"Knl_BoxC2", {64, 128, 0}, v.boxGroup, 8},
      };
      for (const Launch& w : want) {
        SCOPED_TRACE(w.kernel);
        const auto at = std::find(fake.launchedKernels.begin() + first, fake.launchedKernels.end(), w.kernel);
        ASSERT_NE(at, fake.launchedKernels.end());
        const size_t i = at - fake.launchedKernels.begin();
        EXPECT_EQ(fake.globalSizes[i], w.global);
        EXPECT_EQ(fake.localSizes[i], w.group);
        EXPECT_EQ(fake.launchArgs[i].size(), w.args);
        if (std::string_view(w.kernel) == "Knl_CalGrayImg") {
          EXPECT_EQ(bits(fake.launchArgs[i].at(8)), 0x3a001002u);   // 1 / 2047
          EXPECT_EQ(bits(fake.launchArgs[i].at(11)), 0x409070d7u);  // the linear slope
          EXPECT_EQ(bits(fake.launchArgs[i].at(1)), 258u);
        }
      }
      // The structure sums of levels 2 and 1, though level 1 only propagates; none of level 0.
      EXPECT_EQ(std::count(fake.launchedKernels.begin() + first, fake.launchedKernels.end(),
                           std::string("Knl_precomputeStructureTensor_hor")),
                2);
      rt.reset();
    }
    cl::releaseIdleDevice();
  }
}

TEST_F(DenseFlowOnDevice, NothingToSearchLeavesTheFieldsAndImportsNeedTheirDevice) {
  Burst b = texture(120, 160);
  std::vector<std::vector<float>> flows(3, std::vector<float>(size_t(b.rows) * b.cols * 2, 7.0f));
  // A depth above the finest level: nothing is searched.
  DisSettings shallow = scansAndDescent(0);
  EXPECT_EQ(coarsestLevel(160, 120, shallow), -1);
  ASSERT_EQ(gpuFlow(shallow, b, {0, 0, 160, 120}, flows), kOk);
  EXPECT_EQ(flows[1], std::vector<float>(flows[1].size(), 7.0f));
  // Patches wider than the row kernels' groups are refused before any work.
  DisSettings wide = scansAndDescent(0);
  wide.finest = 0;
  wide.levels[0] = {80, 24, 40, 8, SearchType::kDescentPasses};
  EXPECT_EQ(gpuFlow(wide, b, {0, 0, 160, 120}, flows), kInvalidArgument);
  EXPECT_EQ(flows[1], std::vector<float>(flows[1].size(), 7.0f));
  // A plane with a descriptor is imported, never copied: this device cannot import, and says so.
  EXPECT_NE(gpuFlow(scansAndDescent(1), b, {0, 0, 160, 120}, flows, 7), kOk);
  EXPECT_EQ(flows[1], std::vector<float>(flows[1].size(), 7.0f));
}

// The window form on the recording driver, over a half-size frame of 1000 x 750 with the window
// covering it and the search's own settings: depth min(4, 3) = 3; levels 3 and 2 run the row passes,
// level 1 (500 x 375, ws = (500 - 32) / 24 + 1 = 20, hs = (375 - 32) / 24 + 1 = 15) the two rounds.
TEST(DenseFlowWindowLaunches, AWholeFrameSearchesLevelsThreeToOneOverTheirPatchGrids) {
  const int rows = 750, cols = 1000;
  const DisSettings s;
  ASSERT_EQ(coarsestLevel(cols, rows, s), 3);
  cl::testing::resetFake({.vendor = "ARM"});
  cl::testing::FakeState& fake = cl::testing::fake();
  fake.maps = true;
  {
    const cl::ScopedEntryTable entries(cl::testing::fakeEntries());
    std::unique_ptr<cl::Runtime> rt;
    ASSERT_EQ(cl::Runtime::start(cl::kPlevUser, &rt, cl::CpuForm::kNone), kOk);
    GpuDenseFlow flow;
    ASSERT_EQ(flow.create(*rt, {.settings = s, .curve = kCurve}), kOk);
    std::vector<int16_t> lum0(size_t(rows) * cols, 900), lum1 = lum0;
    std::vector<float> field0(size_t(rows) * cols * 2), field1 = field0;
    ::testing::internal::CaptureStderr();
    // Only the launches' sizes are looked at, whatever the fake's read gives.
    static_cast<void>(flow.run({{lum0.data(), 0}, {lum1.data(), 0}}, rows, cols, 2, {0, 0, cols, rows},
                               {{field0.data(), 0}, {field1.data(), 0}}));
    ::testing::internal::GetCapturedStderr();
    using Size = std::array<size_t, 3>;
    auto launchesOf = [&](const char* kernel) {
      std::vector<Size> sizes;
      for (size_t i = 0; i < fake.launchedKernels.size(); ++i)
        if (fake.launchedKernels[i] == kernel) sizes.push_back(fake.globalSizes[i]);
      return sizes;
    };
    // The reference's and the current frame's gray windows, rounded up to whole groups of 32 x 8.
    EXPECT_EQ(launchesOf("Knl_CalGrayImg"), (std::vector<Size>{{1024, 752, 0}, {1024, 752, 0}}));
    // Row passes, one group of 32 items per patch row: hs 3 at level 3 (125 x 93), 7 at level 2.
    EXPECT_EQ(launchesOf("Knl_Dis_forward"), (std::vector<Size>{{96, 0, 0}, {224, 0, 0}}));
    EXPECT_EQ(launchesOf("Knl_patch_inverse_search_fwd_1"), (std::vector<Size>{{480, 0, 0}}));
    // Two rounds at level 1, one item per patch.
    EXPECT_EQ(launchesOf("Knl_patch_inverse_search_fwd_2"), (std::vector<Size>{{20, 15, 0}, {20, 15, 0}}));
    EXPECT_EQ(launchesOf("Knl_densification"),
              (std::vector<Size>{{125, 93, 0}, {250, 187, 0}, {500, 375, 0}}));
    EXPECT_EQ(launchesOf("Knl_BoxC2"), (std::vector<Size>{{250, 750, 0}}));
    // Each row-sum pass is flushed before its column pass.
    for (size_t i = 0; i < fake.launchedKernels.size(); ++i)
      if (fake.launchedKernels[i] == "Knl_precomputeStructureTensor_hor") {
        EXPECT_NE(std::find(fake.flushedAfter.begin(), fake.flushedAfter.end(), static_cast<int>(i) + 1),
                  fake.flushedAfter.end())
            << i;
      }
    EXPECT_EQ(launchesOf("Knl_precomputeStructureTensor_hor").size(), 3u);
    rt.reset();
  }
  cl::releaseIdleDevice();
}

TEST(DenseFlowDepth, TheWindowGivesTheDepthAndAGivenOneIsLoweredToFit) {
  const DisSettings window;
  EXPECT_EQ(coarsestLevel(1000, 750, window), 3);
  EXPECT_EQ(coarsestLevel(64, 64, window), 1);
  EXPECT_EQ(coarsestLevel(62, 200, window), -1);
  // 2000 x 1500 with the depth its record gives, and one too deep for it: level 5 is 62 x 46.
  EXPECT_EQ(coarsestLevel(2000, 1500, scansAndDescent(4)), 4);
  EXPECT_EQ(coarsestLevel(2000, 1500, scansAndDescent(6)), 5);
}

}  // namespace
}  // namespace vorta::flow
