/*
 * Checks ResizeBGRBilinear and its row kernels byte for byte against a scalar resize built on
 * cornerTap, which turns an output index into a left source pixel and a weight out of 256 for the
 * pixel after it. Packed supplies seeded source images, and resize wraps the call with a work area
 * and a destination prefilled with 77, so that a refused call can be seen to write nothing. The
 * last test rebuilds the kernels' index, weight and offset tables from cornerTap and also runs the
 * kernels directly on one row.
 */
#include "modules/kovi/bgr_bilinear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace vorta {
namespace {

// An interleaved image of three bytes per pixel, its rows pitch bytes apart. The same seed gives
// the same bytes, so a failing case repeats.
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
  // The 0.01 keeps the last position short of src - 1, so left + 1 stays inside the source. For
  // src = dst = 4 the step is 2.99 / 3 and index 3 lands at 2.99: left 2, weight 253. src must be
  // at least 2, or left becomes -1.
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
      // Plain names, not a structured binding: the lambda below captures them.
      const std::pair<int, int> tap = cornerTap(src.width, dw, x);
      const int left = tap.first, wx = tap.second;
      for (int c = 0; c < 3; ++c) {
        const auto row = [&](int r) { return (256 - wx) * src.at(left, r, c) + wx * src.at(left + 1, r, c); };
        // Each weight pair sums to 256, so the product carries 16 fraction bits, and adding 32768
        // rounds to nearest before the shift. The row sums stay unrounded until here, at most 256
        // x 255 = 65280.
        out[3 * (y * dw + x) + c] =
            static_cast<uint8_t>(((256 - wy) * row(top) + wy * row(top + 1) + 32768) >> 16);
      }
    }
  }
  return out;
}

std::vector<uint8_t> resize(const Packed& src, int dw, int dh, int32_t* status = nullptr, int workSize = -1) {
  // The work area is handed over from its second byte, so the call cannot count on an aligned
  // buffer. out holds at least one byte, which keeps its pointer valid when dw is 0.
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
  // In the second case column 2 gives the bright pixel a weight of 254, and 254 x 255 / 256 rounds
  // to 253; column 3 leaves it 3/256, which rounds to 3.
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
  // A work area one byte short for five columns is refused; the exact size below is accepted.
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

// The kernel for each width pair, chosen by the largest right offset M inside a group of eight
// outputs; every kernel whose window holds M gives the definition's row, on the whole resize too.
TEST(ResizeBGRBilinear, RowKernelsByTheLargestOffset) {
  struct Choice {
    int srcW, dstW, largest;
    BgrRowKernel kernel;
  };
  const Choice choices[] = {
      {320, 640, 5, ResizeRowBGRWin8},    {320, 320, 8, ResizeRowBGRWin16},
      {640, 320, 15, ResizeRowBGRWin16},  {1000, 320, 23, ResizeRowBGRWin24},
      {1200, 320, 28, ResizeRowBGRWin32}, {1400, 320, 32, ResizeRowBGRGather},
  };
  const BgrRowKernel windows[] = {ResizeRowBGRWin8, ResizeRowBGRWin16, ResizeRowBGRWin24, ResizeRowBGRWin32,
                                  ResizeRowBGRGather};
  // A window of N pixels holds offsets 0 to N - 1, so equal widths, whose largest offset is 8,
  // already need the 16-pixel kernel. The gather entry's 65536 exceeds the offsets tested here, so
  // that kernel runs for every choice.
  const int windowSizes[] = {8, 16, 24, 32, 1 << 16};
  for (const Choice& k : choices) {
    const int n = k.dstW;
    std::vector<uint16_t> xi(n), w1(n), w0(n);
    std::vector<uint8_t> offL(n), offR(n);
    int largest = 0;
    for (int x = 0; x < n; ++x) {
      const auto [left, weight] = cornerTap(k.srcW, n, x);
      // x / 8 * 8 is the first output of x's group, 8 for x = 13; both offsets count from that
      // output's left pixel.
      const auto [groupLeft, unused] = cornerTap(k.srcW, n, x / 8 * 8);
      xi[x] = static_cast<uint16_t>(left), w1[x] = static_cast<uint16_t>(weight);
      w0[x] = static_cast<uint16_t>(256 - weight);
      offL[x] = static_cast<uint8_t>(left - groupLeft), offR[x] = static_cast<uint8_t>(left + 1 - groupLeft);
      largest = std::max(largest, left + 1 - groupLeft);
    }
    EXPECT_EQ(largest, k.largest) << k.srcW << " to " << k.dstW;
    EXPECT_EQ(ResizeBGRBilinearRowKernel(k.srcW, k.dstW), k.kernel) << k.srcW << " to " << k.dstW;

    // Two rows, so that the windows of the first may run on into the second.
    const Packed src = Packed::make(k.srcW, 2, 0, static_cast<uint32_t>(k.srcW));
    // The row kernels blend across only, so these are the 16-bit weighted sums before any rounding
    // or shift.
    std::vector<uint16_t> expected(3 * n);
    for (int x = 0; x < n; ++x)
      for (int c = 0; c < 3; ++c)
        expected[3 * x + c] =
            static_cast<uint16_t>(w0[x] * src.at(xi[x], 0, c) + w1[x] * src.at(xi[x] + 1, 0, c));
    for (int w = 0; w < 5; ++w) {
      if (largest >= windowSizes[w]) continue;
      std::vector<uint16_t> out(3 * n, 1);
      windows[w](src.bytes.data(), out.data(), n, xi.data(), w1.data(), w0.data(), offL.data(), offR.data());
      EXPECT_EQ(out, expected) << k.srcW << " to " << k.dstW << ", kernel " << w;
    }
    EXPECT_EQ(resize(src, k.dstW, 3), reference(src, k.dstW, 3)) << k.srcW << " to " << k.dstW;
  }
  EXPECT_EQ(ResizeBGRBilinearRowKernel(1, 320), nullptr);
}

}  // namespace
}  // namespace vorta
