// Frames large enough that the kernels with a stripe hint split their rows across the pool: every
// sample must still match the per-sample rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "stages/pixels/channel_mosaic.h"
#include "stages/pixels/lens_shading_gain.h"
#include "stages/pixels/noise_backfill.h"
#include "stages/raw/bayer.h"

namespace vorta {
namespace {

constexpr int kW = 1024;
constexpr int kH = 512;  // W x H / 262144 = 2 stripes

// Repeatable filler from 0 to mod - 1; for example i = 1 with mod 16384 gives 7100.
uint16_t pseudo(size_t i, int mod) { return static_cast<uint16_t>((i * 2654435761u >> 9) % mod); }

TEST(StripedKernels, DigitalGainAndRawBackfillMatchThePerSampleRule) {
  std::vector<uint16_t> px(kW * kH);
  for (size_t i = 0; i < px.size(); ++i) px[i] = pseudo(i, 16384);
  // The gain is applied in place, so the rule below needs a copy of the input.
  const std::vector<uint16_t> before = px;
  std::vector<uint16_t> block(px.size());
  // Gains count in steps of 1/1024, here from 1024 (times 1) up to 1535 (just under times 1.5).
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint16_t>(1024 + pseudo(i, 512));
  const size_t q = px.size() / 4;
  const uint16_t* planes[4] = {block.data(), block.data() + q, block.data() + 2 * q, block.data() + 3 * q};
  _tag_RAWImage f;
  f.data = px.data();
  f.i32Width = kW;
  f.i32Height = kH;
  f.step = 2 * kW;
  f.depth = 14;
  f.lBlackLevel[0] = 1024;
  ASSERT_EQ(apply_lsc_digitalgain(f, planes), kOk);
  // Truncates to 1092, so a white sample of 16383 becomes (512 + 15359 * 1092) >> 10 = 16379
  // before the shading gain.
  const int g = 16383 * 1024 / (16383 - 1024);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Each plane holds a quarter of the gains, one per 2x2 cell; the row and column parity pick
      // the plane.
      const int k = 2 * (y & 1) + (x & 1);
      const int64_t t =
          std::min<int64_t>((512 + int64_t{std::max(before[y * kW + x] - 1024, 0)} * g) >> 10, 65535);
      const int64_t s = std::min<int64_t>((t * planes[k][(y / 2) * (kW / 2) + x / 2]) >> 10, 65535);
      ASSERT_EQ(px[y * kW + x], std::min<int64_t>(s, 16383)) << x << "," << y;
    }
  }

  // Intensity 0 without masks restores the noisy frame exactly.
  std::vector<uint16_t> den(px.size(), 5000);
  std::vector<uint8_t> masks(3 * q, 0);
  // Same geometry as f, but other pixels: den starts at 5000 throughout, so matching px shows that
  // the call wrote the noisy samples back.
  _tag_RAWImage d = f;
  d.data = den.data();
  ASSERT_EQ(
      backfill_raw_noise_with_mask(f, d, RawBackfill{0, 0, 0, 0},
                                   mqv::Mat(1, static_cast<int>(masks.size()), mqv::MQV_8UC1, masks.data())),
      kOk);
  EXPECT_EQ(den, px);
}

TEST(StripedKernels, MergeAndMosaicRoundTrip) {
  std::vector<mqv::Mat> planes(3);
  for (int c = 0; c < 3; ++c) {
    // The samples stay below 16384, so the sign bit of this type is never set and reading them as
    // uint16_t gives the same values.
    planes[c].create(kH, kW, mqv::MQV_16SC1);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x)
        planes[c].ptr<uint16_t>(y)[x] = pseudo(size_t(c) * kW * kH + y * kW + x, 16384);
    }
  }
  mqv::Mat bgr;
  ASSERT_EQ(merge_channel_to_rgb(planes, bgr), kOk);
  for (int pattern = 0; pattern < 4; ++pattern) {
    mqv::Mat bayer(kH, kW, mqv::MQV_16SC1);
    ASSERT_EQ(rgb_to_bayer(bgr, bayer, pattern, 14, 14), kOk);
    const BayerLayout layout{pattern};
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        // Comparing with the source planes instead of bgr checks the merge and the mosaic
        // together. Each plane was filled from its own index range, so a sample taken from the
        // wrong channel shows up.
        ASSERT_EQ(bayer.ptr<uint16_t>(y)[x], planes[layout.channel_at(y, x)].ptr<uint16_t>(y)[x]) << pattern;
      }
    }
  }
}

}  // namespace
}  // namespace vorta
