// The denoiser against a plain form of the same rule, one sample and one step at a time, bit for
// bit: the planes, the running sums of the box means and the codes are formed in the same order of
// operations as the rule fixes them, whatever blocking or fusing the library does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/platform/htp.h"
#include "runtime/platform/htp_model.h"
#include "support/textured_tile.h"

namespace vorta {
namespace {

using Plane = std::vector<float>;

// Mean over the (2r + 1)^2 window, edges replicated: column sums carried down the rows (the entering
// row less the leaving one), and along each row a running sum of them (the entering less the leaving).
Plane boxMean(const Plane& src, int rows, int columns, int r) {
  const float scale = 1.0f / static_cast<float>((2 * r + 1) * (2 * r + 1));
  auto at = [&](int y, int x) { return src[static_cast<size_t>(std::clamp(y, 0, rows - 1)) * columns + x]; };
  std::vector<float> sums(columns, 0.0f);
  for (int k = -r; k <= r; ++k)
    for (int x = 0; x < columns; ++x) sums[x] += at(k, x);
  Plane out(src.size());
  for (int y = 0; y < rows; ++y) {
    auto column = [&](int x) { return sums[std::clamp(x, 0, columns - 1)]; };
    float acc = column(0) * static_cast<float>(r + 1);
    for (int x = 1; x <= r; ++x) acc += column(x);
    for (int x = 0; x < columns; ++x) {
      out[static_cast<size_t>(y) * columns + x] = acc * scale;
      acc += column(x + r + 1) - column(x - r);
    }
    for (int x = 0; x < columns; ++x) sums[x] += at(y + r + 1, x) - at(y - r, x);
  }
  return out;
}

// Strength x the local noise variance, from the mean absolute mixed second difference.
Plane noiseVariance(const Plane& p, int rows, int columns, float strength) {
  Plane w(p.size());
  for (int y = 0; y < rows; ++y) {
    const float* a = &p[static_cast<size_t>(y) * columns];
    const float* b = &p[static_cast<size_t>(std::min(y + 1, rows - 1)) * columns];
    float* row = &w[static_cast<size_t>(y) * columns];
    for (int x = 0; x + 1 < columns; ++x) row[x] = 0.5f * std::fabs(a[x] - a[x + 1] - b[x] + b[x + 1]);
    row[columns - 1] = columns > 1 ? row[columns - 2] : 0.0f;
  }
  if (rows > 1)
    std::copy_n(&w[static_cast<size_t>(rows - 2) * columns], columns,
                &w[static_cast<size_t>(rows - 1) * columns]);
  Plane eps = boxMean(w, rows, columns, 6);
  for (float& e : eps) {
    const float sigma = e * 1.2533141f;
    e = strength * sigma * sigma;
  }
  return eps;
}

void smooth(Plane& p, int rows, int columns, int r, float strength) {
  const Plane eps = noiseVariance(p, rows, columns, strength);
  Plane square(p.size()), a(p.size()), b(p.size());
  for (size_t i = 0; i < p.size(); ++i) square[i] = p[i] * p[i];
  const Plane mean = boxMean(p, rows, columns, r), meanSq = boxMean(square, rows, columns, r);
  for (size_t i = 0; i < p.size(); ++i) {
    const float variance = std::max(meanSq[i] - mean[i] * mean[i], 1e-2f);
    a[i] = std::max(variance - eps[i], 0.0f) / variance;
    b[i] = mean[i] - a[i] * mean[i];
  }
  const Plane meanA = boxMean(a, rows, columns, r), meanB = boxMean(b, rows, columns, r);
  for (size_t i = 0; i < p.size(); ++i) p[i] = meanA[i] * p[i] + meanB[i];
}

uint16_t code(float v) {
  return static_cast<uint16_t>(static_cast<int32_t>(std::clamp(v, 0.0f, 65535.0f) + 0.5f));
}

std::vector<uint16_t> plainDenoise(const std::vector<uint16_t>& in, int rows, int columns, int channels,
                                   float strength) {
  const size_t n = static_cast<size_t>(rows) * columns;
  std::vector<Plane> planes(channels, Plane(n));
  for (size_t i = 0; i < n; ++i) {
    const uint16_t* s = &in[i * channels];
    if (channels == 3) {
      const float r = s[0], g = s[1], b = s[2];
      planes[0][i] = 0.25f * (r + 2.0f * g + b);
      planes[1][i] = r - g;
      planes[2][i] = b - g;
    } else {
      const float r = s[0], g1 = s[1], g2 = s[2], b = s[3], g = 0.5f * (g1 + g2);
      planes[0][i] = 0.25f * (r + g1 + g2 + b);
      planes[1][i] = r - g;
      planes[2][i] = b - g;
      planes[3][i] = g1 - g2;
    }
  }
  const int lumaRadius = channels == 3 ? 1 : 3, chromaRadius = channels == 3 ? 2 : 4;
  for (int c = 0; c < channels; ++c)
    smooth(planes[c], rows, columns, c == 0 ? lumaRadius : chromaRadius, c == 0 ? strength : strength * 2.0f);
  std::vector<uint16_t> out(in.size());
  for (size_t i = 0; i < n; ++i) {
    uint16_t* d = &out[i * channels];
    const float u = planes[1][i], v = planes[2][i], g = planes[0][i] - 0.25f * (u + v);
    if (channels == 3) {
      d[0] = code(u + g), d[1] = code(g), d[2] = code(v + g);
    } else {
      const float halfD = 0.5f * planes[3][i];
      d[0] = code(u + g), d[1] = code(g + halfD), d[2] = code(g - halfD), d[3] = code(v + g);
    }
  }
  return out;
}

// Tiles of both routes: a sample, rows shorter than a vector or a window, odd sizes, tiles of more rows
// than the steps keep between them at once, ending in part of a group, and the blocks the shot uses;
// noisy texture with patches of zero and saturated codes, where the clamps show.
TEST(HtpDenoiseReference, MatchesThePlainRuleBitForBit) {
  struct Case {
    int rows, columns, channels;
    float strength;
  };
  const Case cases[] = {{1, 1, 3, 1.5f},   {1, 1, 4, 1.2f},   {2, 5, 4, 1.2f},     {3, 37, 3, 0.8f},
                        {17, 9, 4, 2.0f},  {13, 1, 3, 1.5f},  {40, 29, 3, 1.5f},   {35, 66, 4, 1.2f},
                        {61, 12, 3, 1.5f}, {75, 23, 4, 1.2f}, {512, 512, 3, 1.5f}, {512, 512, 4, 1.2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.columns << " x " << c.channels);
    std::vector<uint16_t> in =
        testing::withNoise(testing::texturedPicture(c.rows, c.columns, c.channels, 3), 0.03 * 65535, 11);
    for (size_t i = 0; i < in.size(); ++i) {
      const size_t pixel = i / c.channels, x = pixel % c.columns, y = pixel / c.columns;
      if ((x / 4 + y / 4) % 5 == 1) in[i] = 0;
      if ((x / 3 + y / 5) % 7 == 2) in[i] = 65535;
    }
    const HtpShape shape = {static_cast<uint32_t>(c.rows), static_cast<uint32_t>(c.columns),
                            static_cast<uint32_t>(c.channels), 2};
    const HtpModelBlob blob = makeHtpModelBlob(
        {c.channels == 3 ? HtpAlgorithm::kDenoiseRgb : HtpAlgorithm::kDenoiseBayer, shape, c.strength});
    void* handle = nullptr;
    ASSERT_EQ(Zel_HTP_Init(&handle, 0, blob.data(), blob.size(), 1), 0u);
    std::vector<uint16_t> out(in.size());
    const uint64_t bytes = in.size() * sizeof(uint16_t);
    HtpTensor input = {shape.rows, shape.columns, shape.channels, 2, bytes, in.data(), 0};
    HtpTensor output = {shape.rows, shape.columns, shape.channels, 2, bytes, out.data(), 0};
    ASSERT_EQ(Zel_HTP_Process_WithDsp(handle, &input, 1, &output, 1, 0, 1), 0u);
    EXPECT_EQ(Zel_HTP_UnInit(&handle, 1), 0u);
    const std::vector<uint16_t> expected = plainDenoise(in, c.rows, c.columns, c.channels, c.strength);
    if (c.rows * c.columns >= 64) {
      EXPECT_NE(expected, in);  // the tile was smoothed
    }
    ASSERT_EQ(out, expected);
  }
}

}  // namespace
}  // namespace vorta
