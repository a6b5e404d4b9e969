#include "modules/kovi/bgr_bilinear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace vorta {
namespace {

struct Packed {
  int width, height, pitch;
  std::vector<uint8_t> bytes;
  static Packed make(int w, int h, int pad, uint32_t seed) {
    Packed p{w, h, 3 * w + pad, {}};
    p.bytes.resize(static_cast<size_t>(p.pitch) * h);
    std::mt19937 rng(seed);
    for (auto& b : p.bytes) b = static_cast<uint8_t>(rng());
    return p;
  }
  int at(int x, int y, int c) const { return bytes[y * pitch + 3 * x + c]; }
};

// The corner-aligned grid: position i x (src - 1 - 0.01) / (dst - 1), 0 for a single pixel.
std::pair<int, int> cornerTap(int src, int dst, int i) {
  const float step = dst > 1 ? (static_cast<float>(src - 1) + -0.01f) / static_cast<float>(dst - 1) : 0.0f;
  const float f = step * static_cast<float>(i);
  const int left = static_cast<int>(std::min(f, static_cast<float>(src - 2)));
  return {left, static_cast<int>((f - static_cast<float>(left)) * 256.0f)};
}

std::vector<uint8_t> reference(const Packed& src, int dw, int dh) {
  std::vector<uint8_t> out(3 * dw * dh);
  for (int y = 0; y < dh; ++y) {
    const auto [top, wy] = cornerTap(src.height, dh, y);
    for (int x = 0; x < dw; ++x) {
      const auto [left, wx] = cornerTap(src.width, dw, x);
      for (int c = 0; c < 3; ++c) {
        const auto row = [&](int r) { return (256 - wx) * src.at(left, r, c) + wx * src.at(left + 1, r, c); };
        out[3 * (y * dw + x) + c] =
            static_cast<uint8_t>(((256 - wy) * row(top) + wy * row(top + 1) + 32768) >> 16);
      }
    }
  }
  return out;
}

std::vector<uint8_t> resize(const Packed& src, int dw, int dh, int32_t* status = nullptr, int workSize = -1) {
  std::vector<uint8_t> work(std::max(workSize, 0) + 32 * dw + 1), out(std::max(3 * dw * dh, 1), 77);
  const int32_t result =
      ResizeBGRBilinear(work.data() + 1, workSize < 0 ? 32 * dw : workSize, src.bytes.data(), src.width,
                        src.height, src.pitch, out.data(), dw, dh, 3 * dw);
  if (status != nullptr) *status = result;
  EXPECT_TRUE(status != nullptr || result == kKoviOk);
  return out;
}

// Enlargements, reductions, mixed and the widths that select each window size, against the definition.
TEST(ResizeBGRBilinear, MatchesTheDefinition) {
  for (auto [sw, sh, dw, dh] : {std::array{16, 12, 32, 24},
                                {32, 20, 32, 20},
                                {64, 10, 32, 7},
                                {100, 13, 32, 5},
                                {140, 9, 32, 40},
                                {4, 2, 7, 5},
                                {8, 3, 3, 1},
                                {5, 7, 1, 3},
                                {2, 2, 9, 9}}) {
    const Packed src = Packed::make(sw, sh, 5, sw * 7 + dh);
    EXPECT_EQ(resize(src, dw, dh), reference(src, dw, dh)) << sw << "x" << sh << " to " << dw << "x" << dh;
  }
}

// Columns 1 to 3 take 1/256, 2/256 and 3/256 of their left neighbour.
TEST(ResizeBGRBilinear, EqualSizesLeanOnTheLeftNeighbour) {
  for (auto [bright, expected] : {std::pair{3, std::array{0, 0, 0, 252}}, {2, {0, 0, 253, 3}}}) {
    Packed src{4, 2, 12, std::vector<uint8_t>(24, 0)};
    for (int y = 0; y < 2; ++y) std::fill_n(src.bytes.begin() + y * 12 + 3 * bright, 3, 255);
    const std::vector<uint8_t> out = resize(src, 4, 2);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out[3 * x], expected[x]) << "column " << x;
  }
}

TEST(ResizeBGRBilinear, RefusesBadCalls) {
  const Packed src = Packed::make(6, 4, 0, 1);
  int32_t status = 0;
  EXPECT_EQ(resize(src, 5, 3, &status, kBgrBilinearWork * 5 - 1), std::vector<uint8_t>(45, 77));
  EXPECT_EQ(status, kKoviBadSize);
  resize(src, 5, 3, &status, kBgrBilinearWork * 5);
  EXPECT_EQ(status, kKoviOk);
  const Packed thin = Packed::make(1, 4, 0, 1);
  EXPECT_EQ(resize(thin, 5, 3, &status), std::vector<uint8_t>(45, 77));
  EXPECT_EQ(status, kKoviBadSize);
  resize(src, 0, 3, &status);
  EXPECT_EQ(status, kKoviOk);
  uint8_t work[32];
  EXPECT_EQ(ResizeBGRBilinear(work, 32, nullptr, 6, 4, 18, work, 1, 1, 3), kKoviNullPointer);
}

}  // namespace
}  // namespace vorta
