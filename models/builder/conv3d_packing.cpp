/*
 * Rearranges 3-D convolution weights into quads of four output channels, so that a channel o lands
 * in lane o % 4 of its quad. Two packers only reorder values, while the two Winograd packers share
 * one template that also turns each 3x3x3 kernel into 64 values. Every result starts zero-filled
 * and only real channels are written, which leaves the padding lanes 0. No sizes are checked:
 * plain must hold every weight that the shape implies.
 */
#include "models/builder/conv3d_packing.h"

#include <array>
#include <cstddef>

namespace vorta::ovra::builder {
namespace {

uint32_t roundUp4(uint32_t v) { return (v + 3) & ~3u; }

// G of F(2, 3) applied along the three axes of one 3x3x3 kernel: 64 values, p = 16 z + 4 y + x.
template <class A, class K>
std::array<A, 64> transform(const A (&g)[4][3], K kernel) {
  // One pass per axis, depth, height, then width, each turning 3 taps into 4 values: 3x3x3, 4x3x3,
  // 4x4x3, 4x4x4. The passes accumulate, so the arrays must start at zero.
  A t1[4][3][3] = {}, t2[4][4][3] = {};
  std::array<A, 64> t3{};
  for (int z = 0; z < 4; ++z)
    for (int r = 0; r < 3; ++r)
      for (int b = 0; b < 3; ++b)
        for (int c = 0; c < 3; ++c) t1[z][b][c] += g[z][r] * kernel(r, b, c);
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) t2[z][y][c] += g[y][r] * t1[z][r][c];
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        for (int r = 0; r < 3; ++r) t3[16 * z + 4 * y + x] += g[x][r] * t2[z][y][r];
  return t3;
}

template <class Out, class A, class T, class Value>
std::vector<Out> winograd(const std::vector<T>& plain, const Conv3DShape& s, const A (&g)[4][3],
                          Value value) {
  const uint32_t c4 = roundUp4(s.outC);
  std::vector<Out> out(size_t{64} * c4 * s.inC, Out{});
  for (uint32_t o = 0; o < s.outC; ++o)
    for (uint32_t i = 0; i < s.inC; ++i) {
      // The stride of 27 holds only for a 3x3x3 kernel; neither the taps nor the group of the
      // shape is consulted.
      const T* k = plain.data() + (size_t{o} * s.inC + i) * 27;
      const auto t = transform<A>(g, [&](int a, int b, int c) { return value(k[9 * a + 3 * b + c]); });
      // With outC 6 and inC 3, c4 is 8, so p 1, output 5, input 2 goes to (8 + 4) * 3 + 8 + 1 =
      // 45.
      for (uint32_t p = 0; p < 64; ++p)
        out[(size_t{p} * c4 + (o & ~3u)) * s.inC + 4 * i + (o & 3u)] = static_cast<Out>(t[p]);
    }
  return out;
}

}  // namespace

template <class T>
std::vector<T> packConv3DOc4(const std::vector<T>& plain, const Conv3DShape& s) {
  const size_t taps = s.taps();
  if (s.inC == s.outC && s.group == s.inC) {
    std::vector<T> out(roundUp4(s.outC) * taps, T{});
    for (uint32_t o = 0; o < s.outC; ++o)
      for (size_t t = 0; t < taps; ++t) out[(o & ~3u) * taps + 4 * t + (o & 3u)] = plain[o * taps + t];
    return out;
  }
  // The group must divide both channel counts. Each group is padded separately so that no quad
  // mixes two groups: 12 outputs in 2 groups give no 6 and no4 8, and output 7 becomes lane 1 of
  // group 1.
  const uint32_t ni = s.inC / s.group, no = s.outC / s.group, no4 = roundUp4(no);
  std::vector<T> out(size_t{s.group} * no4 * ni * taps, T{});
  for (uint32_t o = 0; o < s.outC; ++o) {
    const uint32_t group = o / no, og = o % no;
    for (uint32_t i = 0; i < ni; ++i)
      for (size_t t = 0; t < taps; ++t)
        out[((size_t{group} * no4 + (og & ~3u)) * ni + 4 * i) * taps + 4 * t + (og & 3u)] =
            plain[(size_t{o} * ni + i) * taps + t];
  }
  return out;
}

std::vector<float> packConv3DWinograd(const std::vector<float>& plain, const Conv3DShape& s) {
  static constexpr double kG[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  return winograd<float>(plain, s, kG, [](float w) { return double{w}; });
}

std::vector<int16_t> packConv3DWinogradBytes(const std::vector<uint8_t>& plain, const Conv3DShape& s,
                                             uint8_t zeroPoint) {
  // Doubling G on three axes scales the result by 8. The largest absolute row sum is 3, so values
  // stay within 27 * 255 = 6885 and fit 16 bits.
  static constexpr int32_t kG2[4][3] = {{2, 0, 0}, {1, 1, 1}, {1, -1, 1}, {0, 0, 2}};
  return winograd<int16_t>(plain, s, kG2, [zeroPoint](uint8_t w) { return int32_t{w} - zeroPoint; });
}

template <class T>
std::vector<T> packConv3DGemm(const std::vector<T>& plain, const Conv3DShape& s) {
  const size_t rows = size_t{s.inC} * s.taps();
  std::vector<T> out(roundUp4(s.outC) * rows, T{});
  for (uint32_t o = 0; o < s.outC; ++o)
    for (size_t k = 0; k < rows; ++k) out[4 * ((o / 4) * rows + k) + o % 4] = plain[o * rows + k];
  return out;
}

// The template bodies live in this source file, so other files can link only against the element
// types instantiated here.
template std::vector<float> packConv3DOc4(const std::vector<float>&, const Conv3DShape&);
template std::vector<uint8_t> packConv3DOc4(const std::vector<uint8_t>&, const Conv3DShape&);
template std::vector<float> packConv3DGemm(const std::vector<float>&, const Conv3DShape&);
template std::vector<uint8_t> packConv3DGemm(const std::vector<uint8_t>&, const Conv3DShape&);

}  // namespace vorta::ovra::builder
