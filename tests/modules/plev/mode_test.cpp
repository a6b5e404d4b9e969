// The plan that each mode word decodes to: block sizes, network threads, handle kinds and frame counts,
// against the table of sizes by mode.

#include "modules/plev/mode.h"

#include <gtest/gtest.h>

#include <array>

namespace vorta {
namespace {

using plev::NetworkVariant;

TEST(PlevMode, EveryVariantGetsItsBlockSizesThreadsAndFrames) {
  const struct {
    int word;
    std::array<int, 6> geometry;  // BLOCKSZ, BORDER, WPBD, PADSZ, WPSZ, NCHANNELS
    NetworkVariant variant;
    int threads, clmType, frames;
  } cases[] = {
      {3, {480, 16, 128, 512, 768, 3}, NetworkVariant::kDenoiser, 2, 0, 1},
      {7, {512, 16, 128, 544, 800, 3}, NetworkVariant::kDenoiser, 2, 0, 1},
      {1, {512, 16, 128, 544, 800, 3}, NetworkVariant::kDenoiser, 2, 2, 6},
      {0x400, {512, 8, 72, 528, 672, 3}, NetworkVariant::kRaw, 2, 2, 4},
      {0x401, {512, 8, 72, 528, 672, 3}, NetworkVariant::kRaw, 2, 2, 4},
      {3 | 0xC00, {464, 8, 72, 480, 624, 3}, NetworkVariant::kStubB, 1, 0, 1},
      {3 | 0xE00, {464, 8, 72, 480, 624, 3}, NetworkVariant::kStubA, 1, 0, 1},
      {131, {1024, 32, 128, 1088, 1344, 3}, NetworkVariant::kDenoiser, 2, 1, 1},  // bit 7 forces bit 9
  };
  for (const auto& c : cases) {
    plev::ModePlan p;
    ASSERT_EQ(plev::decodeMode(c.word, &p), kOk) << c.word;
    const plev::BlockGeometry& g = p.geometry;
    EXPECT_EQ((std::array<int, 6>{g.BLOCKSZ, g.BORDER, g.WPBD, g.PADSZ, g.WPSZ, g.NCHANNELS}), c.geometry)
        << c.word;
    EXPECT_EQ(p.variant, c.variant) << c.word;
    EXPECT_EQ(p.networkThreads, c.threads) << c.word;
    EXPECT_EQ(p.clmType, c.clmType) << c.word;
    EXPECT_EQ(p.networkFrames, c.frames) << c.word;
  }
  // Bits 12-13 choose the middle stage's zoom; 3 and unread bits name no route.
  const float zooms[3] = {1.0f, 2.0f, 1.5f};
  for (int h = 0; h < 3; ++h) {
    plev::ModePlan p;
    ASSERT_EQ(plev::decodeMode(3 | (h << 12), &p), kOk);
    EXPECT_EQ(p.middleZoom, zooms[h]);
  }
  plev::ModePlan p;
  EXPECT_EQ(plev::decodeMode(3 | (3 << 12), &p), kInvalidArgument);
  EXPECT_EQ(plev::decodeMode(3 | (1 << 14), &p), kInvalidArgument);
}

}  // namespace
}  // namespace vorta
