// The CPU share's smoothing net against the same arithmetic written out in doubles: luma and colour
// differences, 5 x 5 means clipped to the plane, a second such mean, the mix and the way back.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "modules/calmora/cpu_net.h"

namespace vorta {
namespace {

using Planes = std::vector<std::vector<double>>;

// The window shrinks at the plane's edge instead of padding, and the sum is divided by the samples
// actually visited: 9 at a corner, 25 inside. A constant plane therefore stays constant up to its
// border.
std::vector<double> clippedBox(const std::vector<double>& p, int rows, int columns) {
  std::vector<double> out(p.size());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      double sum = 0;
      int n = 0;
      for (int v = std::max(0, y - 2); v <= std::min(rows - 1, y + 2); ++v)
        for (int u = std::max(0, x - 2); u <= std::min(columns - 1, x + 2); ++u, ++n)
          sum += p[v * columns + u];
      out[y * columns + x] = sum / n;
    }
  return out;
}

// The reference smoother of planes R, G, B or R, G1, G2, B.
Planes reference(const Planes& in, int rows, int columns) {
  const size_t n = in[0].size();
  const bool bayer = in.size() == 4;
  Planes d(in.size(), std::vector<double>(n));
  for (size_t i = 0; i < n; ++i) {
    const double r = in[0][i], b = in.back()[i];
    const double g = bayer ? (in[1][i] + in[2][i]) / 2 : in[1][i];
    // With four planes g is the mean of the two greens, so both forms equal (r + 2g + b) / 4,
    // which the way back relies on.
    d[0][i] = bayer ? (r + in[1][i] + in[2][i] + b) / 4 : (r + 2 * g + b) / 4;
    d[1][i] = r - g;
    d[2][i] = b - g;
    if (bayer) d[3][i] = in[1][i] - in[2][i];
  }
  for (size_t c = 0; c < d.size(); ++c) {
    const std::vector<double> box = clippedBox(d[c], rows, columns);
    const std::vector<double> tent = clippedBox(box, rows, columns);
    // Luma keeps 35% of its own detail and takes the rest from one pass; the differences are
    // replaced outright by the second pass. Both means are computed before d[c] is overwritten.
    for (size_t i = 0; i < n; ++i) d[c][i] = c == 0 ? 0.35 * d[c][i] + 0.65 * box[i] : tent[i];
  }
  Planes out(in.size(), std::vector<double>(n));
  for (size_t i = 0; i < n; ++i) {
    // Inverts the luma: (r + 2g + b) / 4 is g plus a quarter of both differences. For r 0.8, g
    // 0.4, b 0.2 the luma is 0.45, the differences 0.4 and -0.2, and 0.45 - 0.05 gives g back.
    const double g = d[0][i] - (d[1][i] + d[2][i]) / 4;
    out[0][i] = d[1][i] + g;
    out.back()[i] = d[2][i] + g;
    if (bayer) {
      out[1][i] = g + d[3][i] / 2;
      out[2][i] = g - d[3][i] / 2;
    } else {
      out[1][i] = g;
    }
  }
  return out;
}

TEST(CalmoraCpuNet, SmoothsLikeItsReference) {
  // Unequal sides make swapped rows and columns show up.
  constexpr int kRows = 37, kColumns = 41;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 1);
  for (uint32_t channels : {3u, 4u}) {
    SCOPED_TRACE(channels);
    std::unique_ptr<CalmoraCpuNet> net;
    ASSERT_EQ(CalmoraCpuNet::create(channels, kRows, kColumns, &net), 0);
    std::vector<float> in(size_t{channels} * kRows * kColumns), out(in.size(), -1.0f);
    for (float& v : in) v = u(rng);
    net->bind(channels, channels, kRows, kColumns, 0, in.data(), out.data());
    ASSERT_EQ(net->forward(), 0);
    Planes planes(channels);
    for (uint32_t c = 0; c < channels; ++c)
      planes[c].assign(in.begin() + c * kRows * kColumns, in.begin() + (c + 1) * kRows * kColumns);
    const Planes want = reference(planes, kRows, kColumns);
    // Planes lie one after another, not interleaved. The tolerance leaves room for float rounding
    // against doubles.
    for (uint32_t c = 0; c < channels; ++c)
      for (int i = 0; i < kRows * kColumns; ++i)
        ASSERT_NEAR(out[c * kRows * kColumns + i], want[c][i], 2e-6) << c << " " << i;
  }
}

}  // namespace
}  // namespace vorta
