#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "modules/calmora/bayer_context.h"
#include "modules/calmora/calmora_bayer.h"
#include "runtime/platform/htp.h"
#include "runtime/platform/htp_model.h"
#include "support/no_new_threads.h"
#include "support/textured_tile.h"

namespace vorta {
namespace {

constexpr char kCells[4][5] = {"BGGR", "RGGB", "GRBG", "GBRG"};

ZCMParam params(uint32_t rows, uint32_t columns, uint32_t pattern, uint32_t mode = 2) {
  ZCMParam p{};
  Calmora_GetDefaultParam(&p);
  p.iHeight = rows;
  p.iWidth = columns;
  p.iModelindex = 3833;
  p.iUse_hta = mode;
  p.iBayerPattern = pattern;
  return p;
}

// The colour ('R', 'G' or 'B') of a sample under a pattern code, quad codes included.
char colourAt(uint32_t pattern, uint32_t r, uint32_t x) {
  if (pattern >= 4) return kCells[pattern - 4][((r >> 1) & 1) * 2 + ((x >> 1) & 1)];
  return kCells[pattern][(r & 1) * 2 + (x & 1)];
}

// A 14-bit mosaic of a textured colour picture.
std::vector<uint16_t> mosaic(uint32_t rows, uint32_t columns, uint32_t pattern, uint32_t seed) {
  const std::vector<uint16_t> rgb = testing::texturedPicture(rows, columns, 3, seed);
  std::vector<uint16_t> out(size_t{rows} * columns);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < columns; ++x) {
      const char colour = colourAt(pattern, r, x);
      const int c = colour == 'R' ? 0 : colour == 'G' ? 1 : 2;
      out[size_t{r} * columns + x] = static_cast<uint16_t>(rgb[(size_t{r} * columns + x) * 3 + c] >> 2);
    }
  return out;
}

// Opens a handle planned for p; `identity` puts the identity network in place of the denoiser.
void* open(const ZCMParam& p, bool identity, uint32_t contexts = 4) {
  void* handle = nullptr;
  EXPECT_EQ(Calmora_Init_Htp(&handle, &p, contexts), 0);
  auto* c = static_cast<CalmoraBayerContext*>(handle);
  if (identity) {
    EXPECT_EQ(Zel_HTP_UnInit(&c->htp, contexts), 0u);
    const HtpModelBlob blob = makeHtpModelBlob({HtpAlgorithm::kIdentity, {512, 512, 4, 2}, 1});
    EXPECT_EQ(Zel_HTP_Init(&c->htp, 0, blob.data(), blob.size(), contexts), 0u);
  }
  EXPECT_EQ(Calmoracpu_Init(nullptr, handle, &p), 0);
  return handle;
}

void close(void* handle) {
  EXPECT_EQ(Calmoracpu_UnInit(nullptr, handle, nullptr), 0);
  EXPECT_EQ(Calmora_UnInit(handle), 0);
}

struct Range {
  int lowest = 0, highest = -99;
};
Range difference(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want) {
  Range d;
  for (size_t i = 0; i < got.size(); ++i) {
    d.lowest = std::min(d.lowest, int{got[i]} - int{want[i]});
    d.highest = std::max(d.highest, int{got[i]} - int{want[i]});
  }
  return d;
}

// Sixteen 32-bit words, then the level-map pointer; the defaults fill all sixteen.
TEST(CalmoraBayerSetup, ParameterRecordLayoutAndDefaults) {
  struct Field {
    const char* name;
    size_t offset, expected;
  };
  const Field fields[] = {
      {"iBitDepthIn", offsetof(ZCMParam, iBitDepthIn), 0},
      {"iBitDepthOut", offsetof(ZCMParam, iBitDepthOut), 4},
      {"iReserved", offsetof(ZCMParam, iReserved), 8},
      {"fGainR", offsetof(ZCMParam, fGainR), 12},
      {"fGainG", offsetof(ZCMParam, fGainG), 16},
      {"fGainB", offsetof(ZCMParam, fGainB), 20},
      {"iHeight", offsetof(ZCMParam, iHeight), 40},
      {"iWidth", offsetof(ZCMParam, iWidth), 44},
      {"iModelindex", offsetof(ZCMParam, iModelindex), 48},
      {"iUse_hta", offsetof(ZCMParam, iUse_hta), 52},
      {"iBayerPattern", offsetof(ZCMParam, iBayerPattern), 56},
      {"iAdd_noise", offsetof(ZCMParam, iAdd_noise), 60},
      {"pLevelMap", offsetof(ZCMParam, pLevelMap), 64},
      {"size", sizeof(ZCMParam), 72},
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;

  // Every word is written, the reserved ones with 0; the pointer is left as it was.
  ZCMParam p;
  std::memset(&p, 0xA5, sizeof p);
  const uint8_t* levels = reinterpret_cast<const uint8_t*>(&p);
  p.pLevelMap = levels;
  Calmora_GetDefaultParam(&p);
  uint32_t words[16];
  std::memcpy(words, &p, sizeof words);
  const uint32_t one = 0x3F800000;  // 1.0f
  const uint32_t expected[16] = {14, 14, 0, one, one, one, 0, 0, 0, 0, 3000, 4000, 3361, 0, 1, 0};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(words[k], expected[k]) << "word " << k;
  EXPECT_EQ(p.pLevelMap, levels);
}

TEST(CalmoraBayerSetup, TablesPlansAndRefusals) {
  EXPECT_EQ(Calmora_ModelId(3833), 3833u);
  EXPECT_EQ(Calmora_ModelId(64), 35925u);
  EXPECT_EQ(Calmora_ModelId(65), 65u);
  EXPECT_STREQ(Calmora_GetVersion()->Version, "Morvane_Calmora_2.1.125235105.307_#20865-1-B2998");

  struct Plan {
    uint32_t rows, columns, mode;
    std::vector<uint32_t> rowOrigins, columnOrigins;
    uint32_t cpuTiles;
  };
  for (const Plan& want : {Plan{1000, 1500, 2, {0}, {0, 238}, 0},
                           Plan{3000, 4000, 2, {0, 480, 960, 988}, {0, 480, 960, 1440, 1488}, 0},
                           // The started network puts a mode 1 handle in mode 2: every tile on the HTP.
                           Plan{3000, 4000, 1, {0, 480, 960, 988}, {0, 480, 960, 1440, 1488}, 0}}) {
    const ZCMParam p = params(want.rows, want.columns, 1, want.mode);
    void* handle = open(p, false);
    EXPECT_EQ(static_cast<CalmoraBayerContext*>(handle)->mode, CalmoraMode::kHtp);
    const CalmoraTilePlan& plan = static_cast<CalmoraBayerContext*>(handle)->plan;
    ASSERT_EQ(plan.tileRows, want.rowOrigins.size());
    ASSERT_EQ(plan.tileColumns, want.columnOrigins.size());
    for (uint32_t t = 0; t < plan.tiles(); ++t) {
      EXPECT_EQ(plan.rowOrigin[t], want.rowOrigins[t / plan.tileColumns]);
      EXPECT_EQ(plan.columnOrigin[t], want.columnOrigins[t % plan.tileColumns]);
    }
    EXPECT_EQ(plan.cpuTiles, want.cpuTiles);
    EXPECT_EQ(plan.htpTiles, plan.tiles() - want.cpuTiles);
    close(handle);
  }

  // Refused handles stay for the release; nothing runs on them. (Mode 0, which Calmora_Init refuses
  // too, is set up by Calmoracpu_Init: see calmora_gpu_mode_test.)
  struct Refusal {
    uint32_t model, mode;
    const char* line;
  };
  for (Refusal r : {Refusal{3361, 2, "I/Zel_Calmora_L2: Not support this model = 3361!(HTP NPU)\n"},
                    Refusal{3831, 3, "I/Zel_Calmora_L2: Calmora: unknown mode 3\n"}}) {
    ZCMParam p = params(64, 64, 1, r.mode);
    p.iModelindex = r.model;
    void* handle = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Calmora_Init(&handle, &p), kCalmoraRefused);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.line);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(static_cast<CalmoraBayerContext*>(handle)->mode, static_cast<CalmoraMode>(r.mode));
    EXPECT_EQ(Calmoracpu_Init(nullptr, handle, &p), kCalmoraRefused);
    std::vector<uint16_t> image(64 * 64, 100);
    EXPECT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), kCalmoraRefused);
    EXPECT_EQ(Calmoracpu_UnInit(nullptr, handle, &p), 0);
    EXPECT_EQ(Calmora_UnInit(handle), 0);
  }
  // A mode 1 handle whose network is refused or fails to start keeps mode 1 and gets the CPU share:
  // of 20 tiles the CPU takes the last 5 (8 x 20 / 30), the HTP the other 15.
  for (const bool failedStart : {false, true}) {
    ZCMParam p = params(3000, 4000, 1, 1);
    if (!failedStart) p.iModelindex = 1;  // 3361
    if (failedStart) setenv("VORTA_STANDIN_FAIL", "htp_init", 1);
    void* handle = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Calmora_Init(&handle, &p), failedStart ? static_cast<int32_t>(kHtpNoMemory) : kCalmoraRefused);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              failedStart ? "I/Zel_Calmora_L2: Zel_HTP_Init failed = 4100!\n"
                          : "I/Zel_Calmora_L2: Not support this model = 3361!(HTP NPU)\n");
    unsetenv("VORTA_STANDIN_FAIL");
    auto* c = static_cast<CalmoraBayerContext*>(handle);
    EXPECT_EQ(c->mode, CalmoraMode::kHtpWithCpu);
    ASSERT_EQ(Calmoracpu_Init(nullptr, handle, &p), 0);
    EXPECT_EQ(c->plan.tiles(), 20u);
    EXPECT_EQ(c->plan.cpuTiles, 5u);
    EXPECT_EQ(c->plan.htpTiles, 15u);
    close(handle);
  }
  // Odd sizes, quad sizes that are no multiple of 4, zero gains, unknown patterns.
  ZCMParam p = params(64, 64, 1);
  void* handle = nullptr;
  ASSERT_EQ(Calmora_Init(&handle, &p), 0);
  for (auto bad :
       {+[](ZCMParam& q) { q.iWidth = 63; }, +[](ZCMParam& q) { q.iBayerPattern = 5, q.iHeight = 66; },
        +[](ZCMParam& q) { q.fGainB = 0; }, +[](ZCMParam& q) { q.iBayerPattern = 8; },
        +[](ZCMParam& q) { q.iBitDepthIn = 17; }}) {
    ZCMParam q = p;
    bad(q);
    EXPECT_EQ(Calmoracpu_Init(nullptr, handle, &q), kCalmoraRefused);
  }
  // A failed tile is logged by its number from 1: the one tile of a 64 x 64 image is tile 1, whichever
  // of the contexts runs it.
  std::vector<uint16_t> image(64 * 64, 100);
  ASSERT_EQ(Calmoracpu_Init(nullptr, handle, &p), 0);
  setenv("VORTA_STANDIN_FAIL", "htp_process", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), static_cast<int32_t>(kHtpNoMemory));
  const std::string tileLine = ::testing::internal::GetCapturedStderr();
  unsetenv("VORTA_STANDIN_FAIL");
  EXPECT_EQ(tileLine, "I/Zel_Calmora_L2: Zel_HTP_Process_WithDsp [1] fail =  4100!\n");
  EXPECT_EQ(Calmoracpu_UnInit(nullptr, handle, &p), 0);
  EXPECT_EQ(Calmora_UnInit(handle), 0);
  EXPECT_EQ(Calmora_UnInit(nullptr), 0);
}

// The padding continues each row backwards from its last sample and repeats the rows above the end
// backwards: a 3 x 3 image [1 2 3; 4 5 6; 7 8 9] pads to rows "1 2 3 3 2 1 1 2", "4 5 6 6 5 4 4 5",
// "7 8 9 9 8 7 7 8", then the rows 9 8 7 7 8 ... repeat 7 8 9, 4 5 6, 1 2 3, 1 2 3, 4 5 6.
TEST(CalmoraBayerRun, PaddingMirrorsFromTheLastSample) {
  const uint16_t image[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint16_t> work(8 * 8, 0);
  calmoraBayerPad(image, 3, 3, work.data(), 8, 8);
  const uint16_t rows[3][8] = {{1, 2, 3, 3, 2, 1, 1, 2}, {4, 5, 6, 6, 5, 4, 4, 5}, {7, 8, 9, 9, 8, 7, 7, 8}};
  const int from[8] = {0, 1, 2, 2, 1, 0, 0, 1};
  for (int r = 0; r < 8; ++r)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(work[r * 8 + x], rows[from[r]][x]) << r << ", " << x;
}

// With the identity network a run is the tables, the flips and the crop windows: a truncating round
// trip that may darken by a code or two and never brightens.
TEST(CalmoraBayerRun, IdentityNetworkReturnsTheInputInEveryPattern) {
  struct Size {
    uint32_t rows, columns;
  };
  for (Size size : {Size{1000, 1500}, Size{200, 300}}) {
    for (uint32_t pattern = 0; pattern < 8; ++pattern) {
      SCOPED_TRACE(::testing::Message() << size.rows << "x" << size.columns << " pattern " << pattern);
      const ZCMParam p = params(size.rows, size.columns, pattern);
      void* handle = open(p, true);
      const std::vector<uint16_t> in = mosaic(size.rows, size.columns, pattern, pattern);
      std::vector<uint16_t> image = in;
      ASSERT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), 0);
      const Range d = difference(image, in);
      EXPECT_GE(d.lowest, -2);
      EXPECT_LE(d.highest, 0);
      close(handle);
    }
  }
}

// The flipped-image buffer is left as set-up found it: a run writes all of it before a tile reads
// any, so whatever it held (cleared, or a bright fill) gives the same result, padded or not.
TEST(CalmoraBayerRun, TheFlipBuffersOldContentNeverReachesTheResult) {
  for (const auto& [rows, columns, pattern] : {std::tuple{200u, 300u, 0u}, {1000u, 1500u, 3u}}) {
    SCOPED_TRACE(::testing::Message() << rows << "x" << columns << " pattern " << pattern);
    const ZCMParam p = params(rows, columns, pattern);
    const std::vector<uint16_t> in = mosaic(rows, columns, pattern, 7);
    std::vector<uint16_t> results[2];
    for (uint16_t fill : {uint16_t{0}, uint16_t{0xffff}}) {
      void* handle = open(p, false);
      auto* c = static_cast<CalmoraBayerContext*>(handle);
      std::fill_n(c->flipped.data(), c->flipped.size(), fill);
      std::vector<uint16_t>& image = results[fill != 0];
      image = in;
      ASSERT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), 0);
      close(handle);
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

// A red gain of 2 clips whatever the network's first channel holds above half range: only the red
// samples, which stay below it, may land there. Any other flip clips the bright greens or blues.
TEST(CalmoraBayerRun, EachPatternReachesTheNetworkAsItsOwn) {
  for (uint32_t pattern = 0; pattern < 8; ++pattern) {
    SCOPED_TRACE(pattern);
    ZCMParam p = params(200, 300, pattern);
    p.fGainR = 2.0f;
    void* handle = open(p, true);
    std::vector<uint16_t> in(200 * 300);
    for (uint32_t r = 0; r < 200; ++r)
      for (uint32_t x = 0; x < 300; ++x) in[r * 300 + x] = colourAt(pattern, r, x) == 'R' ? 5000 : 15000;
    std::vector<uint16_t> image = in;
    ASSERT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), 0);
    EXPECT_GE(difference(image, in).lowest, -2);
    close(handle);
  }
}

TEST(CalmoraBayerRun, InverseCurveGoesPastTheInputRangeUnderASmallGain) {
  // A saturated mosaic through a network that hands each channel its neighbour's value: red takes
  // green's full-scale code, and red's inverse under gain 0.5 gives trunc(16383 x 1 / 0.5) = 32766.
  // Under gain 0.2 it would be 81915, which is held at 65535 instead of wrapping to 16379.
  for (const auto& [gain, top] : {std::tuple{0.5f, 32766}, std::tuple{0.2f, 65535}}) {
    SCOPED_TRACE(gain);
    ZCMParam p = params(200, 300, 1);
    p.fGainR = gain;
    void* handle = nullptr;
    ASSERT_EQ(Calmora_Init_Htp(&handle, &p, 4), 0);
    auto* c = static_cast<CalmoraBayerContext*>(handle);
    ASSERT_EQ(Zel_HTP_UnInit(&c->htp, 4), 0u);
    const HtpModelBlob blob = makeHtpModelBlob({HtpAlgorithm::kChannelRotate, {512, 512, 4, 2}, 1});
    ASSERT_EQ(Zel_HTP_Init(&c->htp, 0, blob.data(), blob.size(), 4), 0u);
    ASSERT_EQ(Calmoracpu_Init(nullptr, handle, &p), 0);
    std::vector<uint16_t> image(200 * 300, 16383);
    ASSERT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), 0);
    int highest = 0;
    for (uint32_t r = 0; r < 200; ++r)
      for (uint32_t x = 0; x < 300; ++x)
        if (colourAt(1, r, x) == 'R') highest = std::max<int>(highest, image[r * 300 + x]);
    EXPECT_EQ(highest, top);
    close(handle);
  }
}

// The forward tables end at the input depth's top (16383 at 14 bits): a sample past it, which the
// tables would be read beyond, is taken as that top.
TEST(CalmoraBayerRun, SamplesPastTheInputDepthReadAsItsTop) {
  const ZCMParam p = params(200, 300, 0);
  std::vector<uint16_t> results[2];
  for (int clamped = 0; clamped < 2; ++clamped) {
    void* handle = open(p, true);
    std::vector<uint16_t>& image = results[clamped];
    image = mosaic(200, 300, 0, 11);
    for (size_t i = 0; i < image.size(); i += 7)
      image[i] = clamped ? 16383 : static_cast<uint16_t>(16384 + i % 49152);
    ASSERT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), 0);
    close(handle);
  }
  EXPECT_EQ(results[0], results[1]);
}

TEST(CalmoraBayerRun, NewSizeGetsANewPlan) {
  ZCMParam p = params(200, 300, 1);
  void* handle = open(p, true);
  p.iHeight = 1000, p.iWidth = 1500, p.iBayerPattern = 3;
  const std::vector<uint16_t> in = mosaic(1000, 1500, 3, 9);
  std::vector<uint16_t> image = in;
  ASSERT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), 0);
  EXPECT_GE(difference(image, in).lowest, -2);
  EXPECT_EQ(static_cast<CalmoraBayerContext*>(handle)->plan.tileColumns, 2u);
  close(handle);
}

// A cancel or a failed tile leaves the unfinished tiles' samples exactly as they were.
TEST(CalmoraBayerRun, CancelAndFailureKeepUnfinishedSamples) {
  const ZCMParam p = params(2000, 2000, 0);
  const std::vector<uint16_t> in = mosaic(2000, 2000, 0, 4);
  static std::atomic<int> calls;
  calls = 0;
  auto cancelLater = [](long, long, void*) -> long { return ++calls > 3 ? 6 : 1; };
  void* handle = open(p, true);
  std::vector<uint16_t> image = in;
  EXPECT_EQ(Calmora(handle, &p, image.data(), cancelLater, nullptr), kCalmoraCancelled);
  size_t changed = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_LE(image[i], in[i]);
    ASSERT_GE(int{image[i]}, int{in[i]} - 2);
    changed += image[i] != in[i];
  }
  EXPECT_GT(changed, 0u);
  // Callbacks other than 6 go on.
  image = in;
  EXPECT_EQ(Calmora(
                handle, &p, image.data(), [](long, long, void*) -> long { return 1; }, nullptr),
            0);
  close(handle);

  handle = open(p, false);
  auto* c = static_cast<CalmoraBayerContext*>(handle);
  ASSERT_EQ(Zel_HTP_UnInit(&c->htp, 4), 0u);
  const HtpModelBlob wrong = makeHtpModelBlob({HtpAlgorithm::kIdentity, {256, 256, 4, 2}, 1});
  ASSERT_EQ(Zel_HTP_Init(&c->htp, 0, wrong.data(), wrong.size(), 4), 0u);
  image = in;
  EXPECT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), static_cast<int32_t>(kHtpBadShape));
  EXPECT_EQ(image, in);
  close(handle);
}

// A mode 1 run whose CPU share's thread cannot start ends with 4 before any tile: the image keeps its
// samples, flipped back for its pattern.
TEST(CalmoraBayerRun, ACpuShareThatCannotStartKeepsTheSamples) {
  ZCMParam p = params(3000, 4000, 1, 1);
  p.iModelindex = 1;  // refused by the HTP: the CPU share stays
  void* handle = nullptr;
  EXPECT_EQ(Calmora_Init(&handle, &p), kCalmoraRefused);
  ASSERT_EQ(Calmoracpu_Init(nullptr, handle, &p), 0);
  ASSERT_GT(static_cast<CalmoraBayerContext*>(handle)->plan.cpuTiles, 0u);
  const std::vector<uint16_t> in = mosaic(3000, 4000, 1, 5);
  std::vector<uint16_t> image = in;
  {
    const testing::NoNewThreads noThreads;
    EXPECT_EQ(Calmora(handle, &p, image.data(), nullptr, nullptr), kCalmoraNoMemory);
  }
  EXPECT_EQ(image, in);
  close(handle);
}

TEST(CalmoraBayerRun, BlackLevelOffsetFollowsTheNegativeMeans) {
  const uint32_t rows = 200, columns = 300;
  std::vector<int16_t> signedImage(rows * columns);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < columns; ++x)
      signedImage[r * columns + x] =
          static_cast<int16_t>((r * 7 + x * 13) % 900 - (r % 2 ? 40 : 10) * (x % 2 + 1));
  double sum[4] = {};
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < columns; ++x)
      sum[(r % 2) * 2 + x % 2] += std::min<int16_t>(signedImage[r * columns + x], 0);
  std::vector<uint16_t> want(rows * columns);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < columns; ++x)
      want[r * columns + x] = static_cast<uint16_t>(
          std::max(0.0, signedImage[r * columns + x] + 4 * sum[(r % 2) * 2 + x % 2] / rows / columns));
  const ZCMParam p = params(rows, columns, 1);
  void* handle = open(p, true);
  ASSERT_EQ(Calmora_WithBlackLevel(handle, &p, signedImage.data(), nullptr, nullptr), 0);
  const std::vector<uint16_t> got(reinterpret_cast<uint16_t*>(signedImage.data()),
                                  reinterpret_cast<uint16_t*>(signedImage.data()) + rows * columns);
  const Range d = difference(got, want);
  EXPECT_GE(d.lowest, -2);
  EXPECT_LE(d.highest, 0);
  close(handle);
}

}  // namespace
}  // namespace vorta
