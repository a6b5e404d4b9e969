// The dense search on the OpenCL device against its CPU form, which runs the same arithmetic in the
// same order: equal flows for both search schedules, and the known shifts found.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "image/flow/dense_flow.h"
#include "image/flow/gpu_dense_flow.h"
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
                 int fd = 0) {
    if (!made_) {
      if (const Status st = flow_.create(*rt_, {.settings = s, .curve = kCurve}); st != kOk) return st;
      made_ = true;
    }
    flow_.setSettings(s);
    std::vector<SharedPlane> lum, out;
    for (auto& l : b.lum) lum.push_back({l.data(), fd});
    for (auto& f : flows) out.push_back({f.data(), 0});
    return flow_.run(lum, b.rows, b.cols, 3, w, out);
  }

  std::unique_ptr<cl::Runtime> rt_;
  GpuDenseFlow flow_;
  bool made_ = false;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coarsestLevel(c.window.width, c.window.height, c.settings), c.levels);
    std::vector<std::vector<float>> cpu(3, std::vector<float>(size_t(b.rows) * b.cols * 2, 7.0f)), gpu = cpu;
    cpuFlow(c.settings, b, c.window, cpu);
    ASSERT_EQ(gpuFlow(c.settings, b, c.window, gpu), kOk);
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
