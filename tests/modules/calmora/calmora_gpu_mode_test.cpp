// Calmora's GPU mode end to end on the machine's OpenCL device: the handle that Calmora_Init refuses
// is set up by Calmoracpu_Init, and a run pads the image, goes through the GPU stage and the OpenCL
// smoothing net tile by tile, and writes the crop windows back. The reference is the stage's
// arithmetic written out per sample around the same net on the CPU.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "modules/calmora/bayer_context.h"
#include "modules/calmora/calmora_bayer.h"
#include "modules/calmora/cpu_net.h"
#include "ovra/opencl/backend_runtime.h"

namespace vorta {
namespace {

// 1000 rows pad to 1024 (one tile row); 1500 columns give two tile columns, at cells 0 and 238.
constexpr uint32_t kRows = 1000, kColumns = 1500, kPaddedRows = 1024;
constexpr uint32_t kBlock = kCalmoraBayerBlock, kHalfOverlap = kCalmoraBayerOverlap / 2;
constexpr uint32_t kMaxIn = 1023, kMaxOut = 4095;

ZCMParam gpuParams() {
  ZCMParam p{};
  Calmora_GetDefaultParam(&p);
  p.iHeight = kRows, p.iWidth = kColumns;
  p.iModelindex = 3833, p.iUse_hta = 0, p.iBayerPattern = static_cast<uint32_t>(CalmoraPattern::kRggb);
  p.iBitDepthIn = 10, p.iBitDepthOut = 12;
  p.fGainR = 1.5f, p.fGainG = 1.0f, p.fGainB = 1.25f;
  return p;
}

std::vector<uint16_t> picture() {
  std::vector<uint16_t> image(size_t{kRows} * kColumns);
  for (uint32_t r = 0; r < kRows; ++r)
    for (uint32_t x = 0; x < kColumns; ++x)
      image[size_t{r} * kColumns + x] =
          static_cast<uint16_t>(400 + 300 * std::sin(0.013 * x + 0.021 * r) + ((r * 7 + x * 13) % 37));
  return image;
}

// The crop window of a tile along one axis, in its cells.
std::pair<uint32_t, uint32_t> cropOf(uint32_t origin, uint32_t tiles, uint32_t half) {
  const bool last = origin + kBlock == half;
  uint32_t begin = origin == 0 ? 0
                   : last && tiles >= 2
                       ? (tiles - 1) * (kBlock - 2 * kHalfOverlap) + kBlock - half + kHalfOverlap
                       : kHalfOverlap;
  return {begin, last ? kBlock : kBlock - kHalfOverlap};
}

// The level models' second input of a tile: the map's cells / 100 in all four planes, its rows
// padded columns / 2 cells apart; the tile's cells past the image's half size are 0.
void fillLevels(const uint8_t* map, uint32_t rowOrigin, uint32_t columnOrigin, std::vector<float>& levels) {
  std::fill(levels.begin(), levels.end(), 0.0f);
  for (uint32_t i = 0; i < kBlock && rowOrigin + i < kRows / 2; ++i)
    for (uint32_t j = 0; j < kBlock && columnOrigin + j < kColumns / 2; ++j)
      for (uint32_t ch = 0; ch < 4; ++ch)
        levels[(size_t{ch} * kBlock + i) * kBlock + j] =
            map[(rowOrigin + i) * (kColumns / 2) + columnOrigin + j] / 100.0f;
}

// The run written out per sample around the smoothing net on the CPU: the level-guided net when `map`
// is given.
std::vector<uint16_t> reference(const std::vector<uint16_t>& image, const ZCMParam& p,
                                const uint8_t* map = nullptr) {
  // The padded image: row r past the end is row 2 x rows - 1 - r.
  std::vector<uint16_t> work(size_t{kPaddedRows} * kColumns);
  for (uint32_t r = 0; r < kPaddedRows; ++r) {
    const uint32_t source = r < kRows ? r : 2 * kRows - 1 - r;
    std::copy_n(&image[size_t{source} * kColumns], kColumns, &work[size_t{r} * kColumns]);
  }
  const float gains[4] = {p.fGainR, p.fGainG, p.fGainG, p.fGainB};
  std::unique_ptr<CalmoraCpuNet> net;
  EXPECT_EQ(CalmoraCpuNet::create(4, kBlock, kBlock, &net, ovra::BackendId::kCpu, map != nullptr), 0);
  std::vector<float> in(4 * kBlock * kBlock), out(in.size()), levels(in.size());
  net->bind(4, 4, kBlock, kBlock, 0, in.data(), out.data());
  if (map != nullptr) net->bindLevels(4, kBlock, kBlock, levels.data());
  std::vector<uint16_t> result(work.size(), 0);
  const uint32_t columnOrigins[2] = {0, kColumns / 2 - kBlock};
  for (const uint32_t co : columnOrigins) {
    for (uint32_t i = 0; i < kBlock; ++i)
      for (uint32_t j = 0; j < kBlock; ++j)
        for (uint32_t ch = 0; ch < 4; ++ch) {
          const size_t at = size_t{2 * i + ch / 2} * kColumns + 2 * (co + j) + ch % 2;
          const auto fixed = static_cast<uint64_t>(gains[ch] * 1024.0f);
          const double v = std::min<double>(double((work[at] * fixed) >> 10), kMaxIn);
          in[(size_t{ch} * kBlock + i) * kBlock + j] = static_cast<float>(std::pow(v / kMaxIn, 1 / 2.2));
        }
    if (map != nullptr) fillLevels(map, 0, co, levels);
    EXPECT_EQ(net->forward(), 0);
    const auto rows = cropOf(0, 1, kPaddedRows / 2), columns = cropOf(co, 2, kColumns / 2);
    for (uint32_t i = rows.first; i < rows.second; ++i)
      for (uint32_t j = columns.first; j < columns.second; ++j)
        for (uint32_t ch = 0; ch < 4; ++ch) {
          const double y = out[(size_t{ch} * kBlock + i) * kBlock + j];
          const double k = std::floor(std::clamp(y, 0.0, 1.0) * 65535) / 65535;
          const double w = std::min(std::floor(kMaxOut * std::pow(k, 2.2)), 65535.0);
          result[size_t{2 * i + ch / 2} * kColumns + 2 * (co + j) + ch % 2] =
              static_cast<uint16_t>(std::min(std::floor(w / gains[ch]), double{kMaxOut}));
        }
  }
  result.resize(size_t{kRows} * kColumns);
  return result;
}

// In buffer and in image storage of the net's tensors.
class CalmoraGpuMode : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ovra::ocl::forceStorage(GetParam()); }
  void TearDown() override { ovra::ocl::forceStorage(-1); }
};

TEST_P(CalmoraGpuMode, RunsTheStageAndTheOpenClNetTileByTile) {
  const ZCMParam p = gpuParams();
  void* handle = nullptr;
  EXPECT_EQ(Calmora_Init(&handle, &p), kCalmoraRefused);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Calmoracpu_Init(nullptr, handle, &p), 0);
  const std::vector<uint16_t> image = picture();
  const std::vector<uint16_t> want = reference(image, p);
  std::vector<uint16_t> got = image;
  ASSERT_EQ(Calmora(handle, &p, got.data(), nullptr, nullptr), 0);
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int{got[i]} - int{want[i]}));
  // The OpenCL and CPU nets differ in their last bits, which the truncating curves may turn into a code.
  EXPECT_LE(worst, 2);

  // A cancel at the first tile finishes the queue, returns 6 and leaves the image as it was.
  std::vector<uint16_t> cancelled = image;
  const auto cancel = +[](long, long, void*) -> long { return kCalmoraCancelled; };
  EXPECT_EQ(Calmora(handle, &p, cancelled.data(), cancel, nullptr), kCalmoraCancelled);
  EXPECT_EQ(cancelled, image);
  EXPECT_EQ(Calmoracpu_UnInit(nullptr, handle, &p), 0);
  EXPECT_EQ(Calmora_UnInit(handle), 0);
}

// Model 34517 takes the level map as its net's second input: level 0 keeps a cell as it came in, 100
// smooths it as the plain model does, and levels between mix the two. Against the CPU reference, and
// at level 100 against the plain model's run; a missing map is refused.
TEST_P(CalmoraGpuMode, LevelModelsSmoothAsTheMapSays) {
  ZCMParam p = gpuParams();
  std::vector<uint8_t> map(size_t{kRows / 2} * (kColumns / 2));
  for (uint32_t i = 0; i < kRows / 2; ++i)
    for (uint32_t j = 0; j < kColumns / 2; ++j)
      map[size_t{i} * (kColumns / 2) + j] = j < 250 ? 0 : j < 500 ? 100 : (i + j) % 101;
  const std::vector<uint16_t> image = picture();
  std::vector<uint16_t> plain = image;
  {
    void* handle = nullptr;
    // The GPU mode refuses the network start and keeps the handle, which Calmoracpu_Init sets up.
    static_cast<void>(Calmora_Init(&handle, &p));
    ASSERT_EQ(Calmoracpu_Init(nullptr, handle, &p), 0);
    ASSERT_EQ(Calmora(handle, &p, plain.data(), nullptr, nullptr), 0);
    EXPECT_EQ(Calmoracpu_UnInit(nullptr, handle, &p), 0);
    EXPECT_EQ(Calmora_UnInit(handle), 0);
  }
  p.iModelindex = 34517;
  void* handle = nullptr;
  EXPECT_EQ(Calmora_Init(&handle, &p), kCalmoraRefused);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(Calmoracpu_Init(nullptr, handle, &p), 0);
  std::vector<uint16_t> unmapped = image;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Calmora(handle, &p, unmapped.data(), nullptr, nullptr), kCalmoraRefused);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Calmora: model 34517 needs a level map\n"), std::string::npos) << log;
  EXPECT_EQ(unmapped, image);
  p.pLevelMap = map.data();
  std::vector<uint16_t> got = image;
  ASSERT_EQ(Calmora(handle, &p, got.data(), nullptr, nullptr), 0);
  const std::vector<uint16_t> want = reference(image, p, map.data());
  int worst = 0, worstPlain = 0, changed = 0;
  for (uint32_t r = 0; r < kRows; ++r)
    for (uint32_t x = 0; x < kColumns; ++x) {
      const size_t i = size_t{r} * kColumns + x;
      worst = std::max(worst, std::abs(int{got[i]} - int{want[i]}));
      const uint32_t j = x / 2;
      if (j >= 250 && j < 500) worstPlain = std::max(worstPlain, std::abs(int{got[i]} - int{plain[i]}));
      if (j < 250) changed += got[i] != plain[i];
    }
  EXPECT_LE(worst, 2);
  EXPECT_LE(worstPlain, 2);
  // Cells of level 0 are not smoothed.
  EXPECT_GT(changed, 250 * 2 * kRows / 2);
  EXPECT_EQ(Calmoracpu_UnInit(nullptr, handle, &p), 0);
  EXPECT_EQ(Calmora_UnInit(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Storage, CalmoraGpuMode, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Image" : "Buffer"; });

}  // namespace
}  // namespace vorta
