#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/calmora/calmora_rgb.h"
#include "modules/calmora/rgb_context.h"
#include "runtime/platform/htp_model.h"
#include "support/no_new_threads.h"
#include "support/textured_tile.h"

namespace vorta {
namespace {

constexpr uint32_t kMax14 = 16383;

ZCMParam_RGB params(uint32_t rows, uint32_t columns, uint32_t model = 3831, uint32_t mode = 2) {
  ZCMParam_RGB p;
  Calmora_GetDefaultParam_RGB(&p);
  p.iHeight = rows;
  p.iWidth = columns;
  p.iModelindex = model;
  p.iUse_hta = mode;
  return p;
}

// Puts a test network in place of the handle's: the identity, or one whose tile is the wrong size.
void replaceNetwork(void* handle, HtpShape shape, uint32_t contexts,
                    HtpAlgorithm algorithm = HtpAlgorithm::kIdentity) {
  auto* c = static_cast<CalmoraRgbContext*>(handle);
  ASSERT_EQ(Zel_HTP_UnInit(&c->htp, contexts), 0u);
  const HtpModelBlob blob = makeHtpModelBlob({algorithm, shape, 1});
  ASSERT_EQ(Zel_HTP_Init(&c->htp, 0, blob.data(), blob.size(), contexts), 0u);
}

std::vector<uint16_t> picture14(uint32_t rows, uint32_t columns, uint32_t seed) {
  std::vector<uint16_t> p = testing::texturedPicture(rows, columns, 3, seed);
  for (uint16_t& v : p) v = static_cast<uint16_t>(v >> 2);
  return p;
}

TEST(CalmoraRgbSetup, TablesAndRefusals) {
  for (uint32_t same : {25u, 32u, 78u, 3831u, 3832u}) EXPECT_EQ(Calmora_ModelId_RGB(same), same);
  EXPECT_EQ(Calmora_ModelId_RGB(0), 3496u);
  EXPECT_EQ(Calmora_ModelId_RGB(77), 3652u);
  uint32_t info[4] = {};
  EXPECT_EQ(Calmora_GetBlockInfo_RGB(info), 0);
  EXPECT_EQ(std::vector<uint32_t>(info, info + 4), (std::vector<uint32_t>{3, 512, 512, 0}));
  float scale = 0;
  int32_t offset = 9;
  EXPECT_EQ(Calmora_GetInverQnt_RGB(nullptr, &scale, &offset), 0);
  EXPECT_EQ(scale, 1.5259022e-05f);
  EXPECT_EQ(offset, 0);
  EXPECT_STREQ(Calmora_GetVersion_RGB()->Version, "Morvane_Calmora_1.5.125235105.133_#20865-1-B1586");

  struct Refusal {
    uint32_t model, mode;
  };
  for (Refusal r : {Refusal{3831, 0}, Refusal{0, 2}, Refusal{3496, 1}, Refusal{3833, 2}}) {
    void* handle = reinterpret_cast<void*>(1);
    const ZCMParam_RGB p = params(600, 700, r.model, r.mode);
    EXPECT_EQ(Calmora_Init_RGB(&handle, &p), kCalmoraRefused) << r.model << " " << r.mode;
    EXPECT_EQ(handle, nullptr);
  }
  EXPECT_EQ(Calmora_UnInit_RGB(nullptr, nullptr), kCalmoraNullHandle);
}

// With the identity network the run is the two tables and the blend: a round trip that truncates,
// so it may darken by a few codes and never brighten.
TEST(CalmoraRgbRun, IdentityNetworkReturnsTheInputInEveryFormat) {
  struct Case {
    uint32_t rows, columns;
  };
  for (Case size : {Case{1000, 1500}, Case{200, 300}, Case{20, 33}, Case{513, 512}}) {
    for (uint32_t format : {0u, 1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << size.rows << "x" << size.columns << " format " << format);
      ZCMParam_RGB p = params(size.rows, size.columns);
      p.iRawformat = format;
      void* handle = nullptr;
      ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
      replaceNetwork(handle, {512, 512, 3, 2}, 4);
      const std::vector<uint16_t> in = picture14(size.rows, size.columns, format);
      std::vector<uint16_t> image = in;
      ASSERT_EQ(Calmora_RGB(handle, &p, image.data()), 0);
      int lowest = 0, highest = -99;
      for (size_t i = 0; i < in.size(); ++i) {
        const int d = int{image[i]} - int{in[i]};
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
      }
      EXPECT_GE(lowest, -5);
      EXPECT_LE(highest, 0);
      EXPECT_EQ(Calmora_UnInit_RGB(handle, &p), 0);
    }
  }
}

// A 4000 x 3000 image: 9 x 7 = 63 tiles, 15 / 16 / 16 / 16 over the tasks; sharing, 11 go to the CPU
// and each task takes 13.
TEST(CalmoraRgbSetup, TheSplitOfTheTiles) {
  const CalmoraRgbSplit htp = calmoraRgbSplit(3000, 4000, false), shared = calmoraRgbSplit(3000, 4000, true);
  EXPECT_EQ(htp.tilesX, 9u);
  EXPECT_EQ(htp.tilesY, 7u);
  EXPECT_EQ(htp.tiles(), 63u);
  EXPECT_EQ(htp.cpuTiles, 0u);
  const uint32_t counts[4] = {15, 16, 16, 16};
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(htp.end[k] - htp.first[k], counts[k]) << k;
    EXPECT_EQ(shared.end[k] - shared.first[k], 13u) << k;
  }
  EXPECT_EQ(htp.end[3], 63u);
  EXPECT_EQ(shared.cpuTiles, 11u);
  EXPECT_EQ(shared.htpTiles, 52u);
  EXPECT_EQ(shared.end[3], 52u);
  // 33 to 511 columns make one tile column, 513 two.
  EXPECT_EQ(calmoraRgbSplit(100, 33, false).tilesX, 1u);
  EXPECT_EQ(calmoraRgbSplit(100, 511, false).tilesX, 1u);
  EXPECT_EQ(calmoraRgbSplit(100, 512, false).tilesX, 1u);
  EXPECT_EQ(calmoraRgbSplit(100, 513, false).tilesX, 2u);
}

// The denoiser treats its channels differently (the second weighs most in luma, the others carry chroma):
// each format must hand it the image's samples in its own order. An image and its samples reordered
// for another format must give the same result, reordered; fed in the wrong order it does not.
TEST(CalmoraRgbRun, EachFormatHandsTheNetworkItsChannels) {
  constexpr uint32_t kRows = 300, kColumns = 400;
  const std::vector<uint16_t> clean = picture14(kRows, kColumns, 23);
  const std::vector<uint16_t> x = testing::withNoise(clean, 0.03 * kMax14, 24);
  // The network's channels c0, c1, c2 from samples s0, s1, s2: format 0 (s2, s1, s0), 1 (s2, s0, s1),
  // 2 (s0, s1, s2). `sampleOf[f][n]` is the sample that holds network channel n.
  constexpr int sampleOf[3][3] = {{2, 1, 0}, {2, 0, 1}, {0, 1, 2}};
  auto arrange = [&](const std::vector<uint16_t>& netOrder, int format) {
    std::vector<uint16_t> out(netOrder.size());
    for (size_t i = 0; i < netOrder.size() / 3; ++i)
      for (int n = 0; n < 3; ++n) out[3 * i + sampleOf[format][n]] = netOrder[3 * i + n];
    return out;
  };
  auto run = [&](std::vector<uint16_t> image, uint32_t format) {
    ZCMParam_RGB p = params(kRows, kColumns);
    p.iRawformat = format;
    void* handle = nullptr;
    EXPECT_EQ(Calmora_Init_RGB(&handle, &p), 0);
    EXPECT_EQ(Calmora_RGB(handle, &p, image.data()), 0);
    // Teardown: releases are checked where they are under test.
    static_cast<void>(Calmora_UnInit_RGB(handle, &p));
    return image;
  };
  const std::vector<uint16_t> want = run(x, 2);
  for (uint32_t format : {0u, 1u}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(run(arrange(x, format), format), arrange(want, format));
  }
  // The same samples read as format 2 reach the network in another order and come back otherwise. (The
  // network treats its first and third channels alike, so only a move of the green channel shows.)
  EXPECT_NE(run(arrange(x, 1), 2), arrange(want, 1));
}

// A network that rotates its channels (channel n out = channel n + 1 in) shows which sample each
// channel came from: format 0 hands the network (s2, s1, s0), so its first channel is the third sample
// and s2 comes back holding s1. The identity network's run gives each sample's own round trip.
TEST(CalmoraRgbRun, RotatingNetworkShowsWhichSampleFeedsEachChannel) {
  constexpr int sampleOf[3][3] = {{2, 1, 0}, {2, 0, 1}, {0, 1, 2}};
  const std::vector<uint16_t> in = picture14(64, 96, 5);
  for (uint32_t format : {0u, 1u, 2u}) {
    SCOPED_TRACE(format);
    ZCMParam_RGB p = params(64, 96);
    p.iRawformat = format;
    std::vector<uint16_t> same = in, rotated = in;
    for (HtpAlgorithm net : {HtpAlgorithm::kIdentity, HtpAlgorithm::kChannelRotate}) {
      void* handle = nullptr;
      ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
      replaceNetwork(handle, {512, 512, 3, 2}, 4, net);
      std::vector<uint16_t>& image = net == HtpAlgorithm::kIdentity ? same : rotated;
      ASSERT_EQ(Calmora_RGB(handle, &p, image.data()), 0);
      static_cast<void>(Calmora_UnInit_RGB(handle, &p));
    }
    for (size_t i = 0; i < in.size() / 3; ++i)
      for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(rotated[3 * i + sampleOf[format][n]], same[3 * i + sampleOf[format][(n + 1) % 3]]) << i;
      }
    if (format == 0) {
      EXPECT_EQ(rotated[2], same[1]);
    }
  }
}

TEST(CalmoraRgbRun, SamplesAboveTheDepthAreItsMaximum) {
  ZCMParam_RGB p = params(64, 64);
  void* handle = nullptr;
  ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
  replaceNetwork(handle, {512, 512, 3, 2}, 4);
  std::vector<uint16_t> image(64 * 64 * 3, 60000);
  ASSERT_EQ(Calmora_RGB(handle, &p, image.data()), 0);
  for (uint16_t v : image) ASSERT_EQ(v, kMax14);
  static_cast<void>(Calmora_UnInit_RGB(handle, &p));
}

// The run's image-sized buffers come from the caller's memory manager: one too small to hold them
// fails the run with the out-of-memory status before a pixel moves; one of 8 bytes a pixel gives the
// heap's result.
TEST(CalmoraRgbRun, TheRunWorksInTheCallersMemoryManager) {
  const uint32_t rows = 96, columns = 128;
  const std::vector<uint16_t> in = picture14(rows, columns, 4);
  ZCMParam_RGB p = params(rows, columns);
  void* handle = nullptr;
  ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
  std::vector<uint16_t> heap = in;
  ASSERT_EQ(Calmora_RGB(handle, &p, heap.data()), 0);
  ASSERT_NE(heap, in);
  struct Case {
    size_t bytes;
    int32_t status;
  };
  for (const Case c :
       {Case{size_t{rows} * columns * 8, 0}, Case{size_t{rows} * columns * 2, kCalmoraNoMemory}}) {
    std::vector<uint8_t> block(c.bytes);
    p.hMemMgr = MMemMgrCreate(block.data(), static_cast<int32_t>(block.size()));
    ASSERT_NE(p.hMemMgr, nullptr);
    std::vector<uint16_t> image = in;
    EXPECT_EQ(Calmora_RGB(handle, &p, image.data()), c.status) << c.bytes;
    EXPECT_EQ(image, c.status == 0 ? heap : in) << c.bytes;
    MMemMgrDestroy(p.hMemMgr);
  }
  p.hMemMgr = nullptr;
  static_cast<void>(Calmora_UnInit_RGB(handle, &p));
}

// The run worked from its definition through the identity network, exactly: each tile's input is the
// forward table of its samples (a partial tile's rest 32767, its first columns repeated after its last
// ones and its rows mirrored at its last row, both m = min(rows, cols, 64) deep), and each tile's result
// is blended in tile order: interior samples take the value, the overlaps trunc(wy wx value + sum).
TEST(CalmoraRgbRun, PartialTilesAndTheBlendFollowTheirDefinition) {
  constexpr uint32_t kTile = 512, kOverlap = 32, kStride = 480;
  std::vector<uint16_t> forward(kMax14 + 1), inverse(65536);
  for (uint32_t i = 0; i <= kMax14; ++i)
    forward[i] = static_cast<uint16_t>(std::pow(static_cast<float>(i) / 16383.0f, 1.0f / 2.2f) * 65535.0f);
  for (uint32_t j = 0; j < 65536; ++j)
    inverse[j] = static_cast<uint16_t>(16383.0f * std::pow(static_cast<float>(j) / 65535.0f, 2.2f));
  float ramp[kOverlap];
  for (uint32_t k = 0; k < kOverlap; ++k) ramp[k] = static_cast<float>(31 - k) / 31.0f;

  struct Case {
    uint32_t rows, columns;
  };
  // One partial tile (m = 40); one (m = 64); four tiles, the first whole, the others cut by the edges.
  for (const Case size : {Case{40, 100}, Case{200, 300}, Case{600, 700}}) {
    SCOPED_TRACE(::testing::Message() << size.rows << "x" << size.columns);
    const uint32_t H = size.rows, W = size.columns;
    ZCMParam_RGB p = params(H, W);
    void* handle = nullptr;
    ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
    replaceNetwork(handle, {kTile, kTile, 3, 2}, 4);
    std::vector<uint16_t> in = picture14(H, W, 9);
    in[0] = 16383 + 100;  // above the depth: its maximum
    std::vector<uint16_t> image = in;
    ASSERT_EQ(Calmora_RGB(handle, &p, image.data()), 0);

    const uint32_t tilesY = (H + kTile - 2 * kOverlap - 1) / kStride,
                   tilesX = (W + kTile - 2 * kOverlap - 1) / kStride;
    const uint32_t tiles = tilesY * tilesX;
    std::vector<uint16_t> sum(in.size(), 0);
    const auto* c = static_cast<CalmoraRgbContext*>(handle);
    for (uint32_t t = 0; t < tiles; ++t) {
      const uint32_t y0 = t / tilesX * kStride, x0 = t % tilesX * kStride;
      const uint32_t rows = std::min(kTile, H - y0), cols = std::min(kTile, W - x0);
      const uint32_t m = std::min({rows, cols, 64u});
      // The tile's input as the network saw it: one tile per task here, or all in the last task's slot.
      const uint32_t slot = tiles == 4 ? t : 3;
      const uint16_t* seen = c->htpIn.data() + size_t{slot} * kTile * kTile * 3;
      const auto sample = [&](uint32_t r, uint32_t x, uint32_t ch) {
        return forward[std::min<uint32_t>(in[(size_t{y0 + r} * W + x0 + x) * 3 + 2 - ch], kMax14)];
      };
      for (uint32_t r = 0; r < kTile; ++r) {
        for (uint32_t x = 0; x < kTile; ++x) {
          const uint32_t sr = r < rows ? r : 2 * rows - 1 - r, sx = x < cols ? x : x - cols;
          const bool source = r < rows + m && x < cols + m;
          for (uint32_t ch = 0; ch < 3; ++ch) {
            const uint16_t want = source ? sample(sr, sx, ch) : 32767;
            ASSERT_EQ(seen[(size_t{r} * kTile + x) * 3 + ch], want)
                << "tile " << t << " at " << r << ", " << x;
          }
        }
      }
      const uint32_t top = y0 == 0 ? 0 : kOverlap, bottom = y0 + kTile < H ? kOverlap : 0;
      const uint32_t left = x0 == 0 ? 0 : kOverlap, right = x0 + kTile < W ? kOverlap : 0;
      const auto weight = [&](uint32_t i, uint32_t lead, uint32_t trail, uint32_t n) {
        return i < lead ? 1.0f - ramp[i] : i >= n - trail ? ramp[i - (n - trail)] : 1.0f;
      };
      for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t x = 0; x < cols; ++x)
          for (uint32_t ch = 0; ch < 3; ++ch) {
            float v = static_cast<float>(sample(r, x, ch)) * 1.5259022e-05f;
            v = std::min(std::max(v, 0.0f), 1.0f);
            const uint16_t value = inverse[static_cast<uint32_t>(v * 65535.0f)];
            uint16_t& a = sum[(size_t{y0 + r} * W + x0 + x) * 3 + 2 - ch];
            const bool inside = r >= top && r < rows - bottom && x >= left && x < cols - right;
            const float w = weight(r, top, bottom, rows) * weight(x, left, right, cols);
            a = inside ? value : static_cast<uint16_t>(w * static_cast<float>(value) + static_cast<float>(a));
          }
    }
    EXPECT_EQ(image, sum);
    static_cast<void>(Calmora_UnInit_RGB(handle, &p));
  }
}

// A cancel or a failed tile leaves the unfinished tiles' pixels as they were and says so.
TEST(CalmoraRgbRun, CancelAndFailureKeepUnfinishedPixels) {
  const uint32_t rows = 1000, columns = 1500;
  const std::vector<uint16_t> in = picture14(rows, columns, 3);
  static std::atomic<int> calls;
  auto cancelLater = [](long, long, void*) -> long { return ++calls > 6 ? 6 : 1; };

  ZCMParam_RGB p = params(rows, columns);
  p.fnProgress = cancelLater;
  void* handle = nullptr;
  ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
  replaceNetwork(handle, {512, 512, 3, 2}, 4);
  calls = 0;
  std::vector<uint16_t> image = in;
  EXPECT_EQ(Calmora_RGB(handle, &p, image.data()), kCalmoraCancelled);
  size_t changed = 0, worst = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    changed += image[i] != in[i];
    worst = std::max<size_t>(worst, static_cast<size_t>(std::abs(int{image[i]} - int{in[i]})));
  }
  EXPECT_GT(changed, 0u);  // some tiles ran
  EXPECT_LE(worst, 5u);    // and none left black
  static_cast<void>(Calmora_UnInit_RGB(handle, &p));

  p.fnProgress = nullptr;
  ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
  replaceNetwork(handle, {256, 256, 3, 2}, 4);
  image = in;
  EXPECT_EQ(Calmora_RGB(handle, &p, image.data()), static_cast<int32_t>(kHtpBadShape));
  EXPECT_EQ(image, in);
  static_cast<void>(Calmora_UnInit_RGB(handle, &p));
}

// A CPU share whose thread cannot start ends the run with 4 before its tiles and the HTP's: the image
// keeps its pixels.
TEST(CalmoraRgbRun, ACpuShareThatCannotStartKeepsThePixels) {
  const uint32_t rows = 1000, columns = 1100;
  const std::vector<uint16_t> in = picture14(rows, columns, 5);
  ZCMParam_RGB p = params(rows, columns, 3831, 1);
  void* handle = nullptr;
  ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
  std::vector<uint16_t> image = in;
  {
    const testing::NoNewThreads noThreads;
    EXPECT_EQ(Calmora_RGB(handle, &p, image.data()), kCalmoraNoMemory);
  }
  EXPECT_EQ(image, in);
  static_cast<void>(Calmora_UnInit_RGB(handle, &p));
}

TEST(CalmoraRgbRun, DenoisesWithoutSeams) {
  const uint32_t rows = 1000, columns = 1100;
  const std::vector<uint16_t> clean = picture14(rows, columns, 11);
  const std::vector<uint16_t> noisy = testing::withNoise(clean, 0.02 * kMax14, 12);
  for (uint32_t model : {3831u, 3832u}) {
    SCOPED_TRACE(model);
    ZCMParam_RGB p = params(rows, columns, model);
    void* handle = nullptr;
    ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
    std::vector<uint16_t> image = noisy;
    ASSERT_EQ(Calmora_RGB(handle, &p, image.data()), 0);
    const double before = testing::psnr(noisy, clean, kMax14), after = testing::psnr(image, clean, kMax14);
    EXPECT_GE(after - before, 5.0) << before << " -> " << after;
    EXPECT_NEAR(testing::mean(image) / testing::mean(clean), 1.0, 0.005);

    // The same columns once in blend zones, once inside tiles: the picture shifted by half a tile.
    constexpr uint32_t kShift = 240;
    ZCMParam_RGB shiftedParams = params(rows, columns - kShift, model);
    void* shiftedHandle = nullptr;
    ASSERT_EQ(Calmora_Init_RGB(&shiftedHandle, &shiftedParams), 0);
    std::vector<uint16_t> shifted;
    for (uint32_t y = 0; y < rows; ++y)
      shifted.insert(shifted.end(), noisy.begin() + (size_t{y} * columns + kShift) * 3,
                     noisy.begin() + (size_t{y} + 1) * columns * 3);
    ASSERT_EQ(Calmora_RGB(shiftedHandle, &shiftedParams, shifted.data()), 0);
    static_cast<void>(Calmora_UnInit_RGB(shiftedHandle, &shiftedParams));
    double seamError = 0, insideError = 0;
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t x = 0; x < columns; ++x) {
        if (!((x >= 480 && x < 512) || (x >= 960 && x < 992))) continue;
        for (uint32_t c = 0; c < 3; ++c) {
          const double truth = clean[(size_t{y} * columns + x) * 3 + c];
          seamError += std::pow(image[(size_t{y} * columns + x) * 3 + c] - truth, 2);
          insideError += std::pow(shifted[(size_t{y} * (columns - kShift) + x - kShift) * 3 + c] - truth, 2);
        }
      }
    EXPECT_LE(seamError, 1.05 * insideError) << seamError / insideError;

    image = clean;
    ASSERT_EQ(Calmora_RGB(handle, &p, image.data()), 0);
    EXPECT_GE(testing::psnr(image, clean, kMax14), 40.0);
    static_cast<void>(Calmora_UnInit_RGB(handle, &p));
  }
}

// Mode 1 gives the last T / 6 + 1 tiles to the CPU's smoothing network: of 3 x 3 tiles, the last two,
// both 440 rows tall and the second 140 columns wide. A partial tile reaches the network with zeros past
// the image, which pull its last few rows and columns down; away from them its pixels gain about as much
// as the smoother can, stay near the HTP's result, and blend into their neighbours.
TEST(CalmoraRgbRun, CpuShareStaysNearTheHtp) {
  const uint32_t rows = 1400, columns = 1100;
  const std::vector<uint16_t> clean = picture14(rows, columns, 17);
  const std::vector<uint16_t> noisy = testing::withNoise(clean, 0.02 * kMax14, 18);
  std::vector<uint16_t> byHtp = noisy, byBoth = noisy;
  for (uint32_t mode : {2u, 1u}) {
    ZCMParam_RGB p = params(rows, columns, 3831, mode);
    void* handle = nullptr;
    ASSERT_EQ(Calmora_Init_RGB(&handle, &p), 0);
    ASSERT_EQ(Calmora_RGB(handle, &p, (mode == 2 ? byHtp : byBoth).data()), 0);
    static_cast<void>(Calmora_UnInit_RGB(handle, &p));
  }
  // Tiles 7 and 8 start at row 960 and columns 480 and 960; rows from 992 and columns from 512 are
  // theirs alone. kEdge rows and columns at the image's edge see the zeros.
  constexpr uint32_t kEdge = 8;
  auto cpuOnly = [&](size_t i) {
    const size_t y = i / 3 / columns, x = i / 3 % columns;
    return y >= 992 && x >= 512 && y < rows - kEdge && x < columns - kEdge;
  };
  auto seam = [&](size_t i) {
    const size_t y = i / 3 / columns, x = i / 3 % columns;
    return y < rows - kEdge && x < columns - kEdge &&
           ((y >= 960 && y < 992 && x >= 512) || (x >= 480 && x < 512 && y >= 992));
  };
  auto edge = [&](size_t i) { return i / 3 / columns >= 992 && i / 3 % columns >= columns - 2; };
  const double noisyDb = testing::psnr(noisy, clean, kMax14, cpuOnly);
  const double htpDb = testing::psnr(byHtp, clean, kMax14, cpuOnly);
  const double cpuDb = testing::psnr(byBoth, clean, kMax14, cpuOnly);
  // Measured: noisy 34.0 dB, HTP 44.6, CPU 39.6, the two 43.3 dB apart; the last two columns at 0.63 of
  // their clean mean (1.00 with a mirrored fill).
  EXPECT_GE(cpuDb - noisyDb, 5.0) << noisyDb << " -> " << cpuDb;
  EXPECT_GE(cpuDb, htpDb - 6.0) << htpDb;
  const double apart = testing::psnr(byBoth, byHtp, kMax14, cpuOnly);
  EXPECT_GE(apart, 40.0);
  EXPECT_LT(apart, 90.0);
  // Where a CPU tile blends with an HTP tile the error lies between the two tiles' own.
  EXPECT_GE(testing::psnr(byBoth, clean, kMax14, seam), std::min(cpuDb, htpDb) - 0.5);
  double cpuMean = 0, cleanMean = 0, edgeMean = 0, edgeClean = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    if (cpuOnly(i)) cpuMean += byBoth[i], cleanMean += clean[i];
    if (edge(i)) edgeMean += byBoth[i], edgeClean += clean[i];
  }
  EXPECT_NEAR(cpuMean / cleanMean, 1.0, 0.005);
  // The last columns are darker: the network saw zeros beyond them, not a mirror of the picture.
  EXPECT_LT(edgeMean / edgeClean, 0.97);
}

TEST(CalmoraRgbBlock, FamiliesAndSlots) {
  ZCMParam_RGB p = params(544, 544);
  p.iRawformat = 2;
  void* handle = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Calmora_BlockInit_RGB(&handle, &p), kCalmoraRefused);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "I/Zel_RGBDenoise_L2: block size not matched!\n");
  EXPECT_EQ(Calmora_BlockUnInit_RGB(handle, &p), 0);
  // The second family has no network: a multi-frame tile names the model, any other the size.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Calmora_BlockInit2_RGB(&handle, &p), kCalmoraRefused);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "I/Zel_RGBDenoise_L2: Not support this model = 3831!\n");
  EXPECT_EQ(Calmora_BlockUnInit2_RGB(handle, &p), 0);
  ZCMParam_RGB other = params(512, 512);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Calmora_BlockInit2_RGB(&handle, &other), kCalmoraRefused);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "I/Zel_RGBDenoise_L2: block size not matched!\n");
  EXPECT_EQ(Calmora_BlockUnInit2_RGB(handle, &other), 0);
  EXPECT_EQ(Calmora_BlockInit2_RGB(&handle, &p), kCalmoraRefused);
  EXPECT_EQ(Calmora_BlockProcess2_RGB(handle, &p, nullptr, nullptr), kCalmoraRefused);
  EXPECT_EQ(Calmora_BlockUnInit2_RGB(handle, &p), 0);

  p = params(512, 512, 3831);
  ASSERT_EQ(Calmora_BlockInit_RGB(&handle, &p), 0);
  replaceNetwork(handle, {512, 512, 3, 2}, 1);
  const std::vector<uint16_t> in = testing::texturedPicture(512, 512, 3, 4);
  std::vector<uint16_t> out(in.size());
  EXPECT_EQ(Calmora_BlockProcess_RGB(handle, &p, in.data(), out.data()), 0);
  EXPECT_EQ(out, in);  // no table, no reordering
  EXPECT_EQ(Calmora_BlockProcessN_RGB(handle, &p, in.data(), out.data(), 1), kCalmoraRefused);
  EXPECT_EQ(Calmora_BlockProcessN_RGB(handle, &p, in.data(), out.data(), -1), kCalmoraRefused);
  EXPECT_EQ(Calmora_BlockUnInit_RGB(handle, &p), 0);
}

// The HTP's failures are logged with the wrapper's status: at init, and at a block, numbered from 1 by
// its slot (slot 1 of 2 is "[2]"). The stand-in fails every call named in VORTA_STANDIN_FAIL with its
// out-of-memory status, 0x1004.
TEST(CalmoraRgbBlock, HtpFailuresAreLoggedWithTheirStatus) {
  ZCMParam_RGB p = params(512, 512, 3831);
  void* handle = nullptr;
  setenv("VORTA_STANDIN_FAIL", "htp_init", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Calmora_Init_RGB(&handle, &p), static_cast<int32_t>(kHtpNoMemory));
  const std::string initLine = ::testing::internal::GetCapturedStderr();
  unsetenv("VORTA_STANDIN_FAIL");
  EXPECT_EQ(initLine, "I/Zel_RGBDenoise_L2: Zel_HTP_Init failed = 4100 !\n");
  EXPECT_EQ(handle, nullptr);  // a failed set-up releases what it made

  ASSERT_EQ(Calmora_BlockInitN_RGB(&handle, &p, 2), 0);
  const std::vector<uint16_t> in(512 * 512 * 3, 1000);
  std::vector<uint16_t> out(in.size(), 7);
  setenv("VORTA_STANDIN_FAIL", "htp_process", 1);
  for (const int32_t k : {0, 1}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Calmora_BlockProcessN_RGB(handle, &p, in.data(), out.data(), k),
              static_cast<int32_t>(kHtpNoMemory));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "I/Zel_RGBDenoise_L2: Zel_HTP_Process_WithDsp [" + std::to_string(k + 1) + "] fail =  4100!\n");
  }
  unsetenv("VORTA_STANDIN_FAIL");
  EXPECT_EQ(out, std::vector<uint16_t>(in.size(), 7));
  EXPECT_EQ(Calmora_BlockUnInit_RGB(handle, &p), 0);
}

}  // namespace
}  // namespace vorta
