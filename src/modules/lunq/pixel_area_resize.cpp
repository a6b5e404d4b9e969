// Pixel-area resize of packed 8-bit images: block means for exact integer reductions, area-weighted
// means for other reductions, and two-tap fixed-point interpolation whenever either side grows.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "modules/lunq/lunq_context.h"

namespace vorta::lunq {
namespace {

// This equals the gap between doubles just above 1 and the test is strict, so a scale of 1 or more
// passes only when it equals its rounded value.
constexpr double kExact = 2.220446049250313e-16;
// A weight of 1.0 with 11 fraction bits. The two passes together add 22 bits, which the shifts by
// 4, 16 and 2 in ResizeTwoTapRows take off again.
constexpr int32_t kWeightOne = 2048;

// Drops the fraction after clamping: 8.9 becomes 8.
inline uint8_t truncByte(float v) {
  return static_cast<uint8_t>(static_cast<int32_t>(std::min(std::max(v, 0.0f), 255.0f)));
}

// The source must hold at least dstW * fx columns and dstH * fy rows. Factors of 1 and 1 give a
// plain copy.
void ResizeAreaBlocks(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t dstW,
                      int32_t dstH, int32_t ch, int32_t fx, int32_t fy) {
  const float inv = 1.0f / static_cast<float>(fx * fy);
  for (int32_t dy = 0; dy < dstH; ++dy) {
    const uint8_t* s = src + static_cast<int64_t>(dy) * fy * srcStep;
    uint8_t* d = dst + static_cast<int64_t>(dy) * dstStep;
    for (int32_t x = 0; x < dstW; ++x)
      for (int32_t c = 0; c < ch; ++c) {
        int32_t sum = 0;
        for (int32_t by = 0; by < fy; ++by)
          for (int32_t bx = 0; bx < fx; ++bx)
            sum += s[static_cast<int64_t>(by) * srcStep + (x * fx + bx) * ch + c];
        // Only this case rounds to nearest: a sum of 10 gives (10 + 2) >> 2 = 3. The other branch
        // truncates, so a 3 x 3 sum of 80 gives 8.
        if (fx == 2 && fy == 2 && (ch == 1 || ch == 3 || ch == 4))
          d[x * ch + c] = static_cast<uint8_t>((sum + 2) >> 2);
        else
          d[x * ch + c] = truncByte(static_cast<float>(sum) * inv);
      }
  }
}

struct AreaEntry {
  int32_t source, dest;
  float weight;
};

// Lists, in ascending dest order, the source cells under each destination cell and their shares.
// For 5 cells to 2, f is 2.5: cell 0 takes sources 0 and 1 at 0.4 and 2 at 0.2; cell 1 takes 2 at
// 0.2 and 3 and 4 at 0.4. Offsets are premultiplied by n, the channel count for columns and 1 for
// rows.
std::vector<AreaEntry> BuildAreaTable(int32_t ssize, int32_t dsize, int32_t n, double f) {
  std::vector<AreaEntry> t;
  for (int32_t d = 0; d < dsize; ++d) {
    const double a = d * f, b = a + f, cell = std::min(f, ssize - a);
    const auto e = static_cast<int32_t>(std::min(std::floor(b), static_cast<double>(ssize - 1)));
    const auto s = static_cast<int32_t>(std::min(std::ceil(a), static_cast<double>(e)));
    // The part of source cell s - 1 that lies right of a. Overlaps up to 0.001 are dropped, so
    // rounding noise in a or b adds no entry.
    if (s - a > 0.001) t.push_back({(s - 1) * n, d * n, static_cast<float>((s - a) / cell)});
    for (int32_t k = s; k < e; ++k) t.push_back({k * n, d * n, static_cast<float>(1 / cell)});
    if (b - e > 0.001)
      t.push_back({e * n, d * n, static_cast<float>(std::min(std::min(b - e, 1.0), cell) / cell)});
  }
  return t;
}

// Each row entry is first reduced across the columns into buf, then added to sum with its row
// weight. A source row shared by two destination rows is reduced twice, once for each entry.
void ResizeAreaWeighted(const uint8_t* src, int32_t srcStep, int32_t srcW, int32_t srcH, uint8_t* dst,
                        int32_t dstStep, int32_t dstW, int32_t dstH, int32_t ch, double sx, double sy) {
  const std::vector<AreaEntry> cols = BuildAreaTable(srcW, dstW, ch, sx),
                               rows = BuildAreaTable(srcH, dstH, 1, sy);
  const size_t width = static_cast<size_t>(dstW) * ch;
  std::vector<float> buf(width), sum(width, 0.0f);
  const auto flush = [&](int32_t row) {
    uint8_t* d = dst + static_cast<int64_t>(row) * dstStep;
    for (size_t j = 0; j < width; ++j) d[j] = truncByte(sum[j]);
  };
  int32_t prev = rows.empty() ? 0 : rows[0].dest;
  for (const AreaEntry& r : rows) {
    std::fill(buf.begin(), buf.end(), 0.0f);
    const uint8_t* s = src + static_cast<int64_t>(r.source) * srcStep;
    for (const AreaEntry& c : cols)
      for (int32_t k = 0; k < ch; ++k) {
        const float product = static_cast<float>(s[c.source + k]) * c.weight;
        buf[c.dest + k] = buf[c.dest + k] + product;
      }
    // A new dest means the previous row is complete, which holds because the table is ordered by
    // dest. The new sum is assigned, not added, so nothing carries over; the last row is flushed
    // after the loop.
    if (r.dest != prev) {
      flush(prev);
      for (size_t j = 0; j < width; ++j) sum[j] = r.weight * buf[j];
      prev = r.dest;
    } else {
      for (size_t j = 0; j < width; ++j) {
        const float product = r.weight * buf[j];
        sum[j] = sum[j] + product;
      }
    }
  }
  if (!rows.empty()) flush(prev);
}

// One axis of the two-tap path: first source index and the fractional weight of each destination.
void twoTapAxis(int32_t dsize, int32_t ssize, double s, double inv, bool lastRule, std::vector<int32_t>& ofs,
                std::vector<float>& frac, int32_t* limit) {
  for (int32_t d = 0; d < dsize; ++d) {
    auto q = static_cast<int32_t>(std::floor(d * s));
    // The fraction is the part of destination cell d lying past the end of source cell q. Going
    // from 2 to 3, inv is 1.5: d = 1 has q = 0 and f = 2 - 1.5 = 0.5, an even mix, while d = 0 and
    // 2 get 0.
    float f = static_cast<float>((d + 1) - (q + 1) * inv);
    f = f <= 0 ? 0.0f : f - std::floor(f);
    // No right neighbour exists from here on. q never falls as d grows, so limit splits the axis
    // into a two-tap part and a one-tap tail.
    if (lastRule && q >= ssize - 1) {
      *limit = std::min(*limit, d);
      q = ssize - 1, f = 0.0f;
    }
    ofs[d] = q, frac[d] = f;
  }
}

// Truncates, so a pair can add up to 2047: thirds give 682 and 1365.
int16_t weight(float v) { return static_cast<int16_t>(std::clamp(v * kWeightOne, -32768.0f, 32767.0f)); }

void ResizeTwoTapRows(const uint8_t* src, int32_t srcStep, int32_t srcW, int32_t srcH, uint8_t* dst,
                      int32_t dstStep, int32_t dstW, int32_t dstH, int32_t ch, double sx, double sy,
                      double ix, double iy) {
  std::vector<int32_t> xq(dstW), yq(dstH);
  std::vector<float> xf(dstW), yf(dstH);
  int32_t xmax = dstW, unused = dstH;
  twoTapAxis(dstW, srcW, sx, ix, true, xq, xf, &xmax);
  twoTapAxis(dstH, srcH, sy, iy, false, yq, yf, &unused);
  const size_t width = static_cast<size_t>(dstW) * ch;
  const size_t limit = static_cast<size_t>(xmax) * ch;
  const auto horizontal = [&](int32_t row, std::vector<int32_t>& out) {
    const uint8_t* s = src + static_cast<int64_t>(row) * srcStep;
    for (size_t j = 0; j < width; ++j) {
      const int32_t x = static_cast<int32_t>(j) / ch, c = static_cast<int32_t>(j) % ch;
      const int32_t at = xq[x] * ch + c;
      // The tail must not read s[at + ch], which lies past the row; the full weight keeps its
      // scale equal to the two-tap part.
      if (j < limit)
        out[j] = s[at] * weight(1.0f - xf[x]) + s[at + ch] * weight(xf[x]);
      else
        out[j] = s[at] * kWeightOne;
    }
  };
  std::vector<int32_t> r0(width), r1(width);
  int32_t have0 = -1, have1 = -1;
  for (int32_t dy = 0; dy < dstH; ++dy) {
    // Rows have no tail rule; at the bottom both taps clamp to the last row instead.
    const int32_t a = std::clamp(yq[dy], 0, srcH - 1), b = std::clamp(yq[dy] + 1, 0, srcH - 1);
    // r0 and r1 cache the source rows named by have0 and have1. Stepping down one row turns the
    // old lower row into the upper one by a swap, so only one new row is computed.
    if (have0 != a) {
      if (have1 == a)
        std::swap(r0, r1), std::swap(have0, have1);
      else
        horizontal(a, r0), have0 = a;
    }
    if (have1 != b) horizontal(b, r1), have1 = b;
    const auto b0 = static_cast<uint32_t>(weight(1.0f - yf[dy])), b1 = static_cast<uint32_t>(weight(yf[dy]));
    uint8_t* d = dst + static_cast<int64_t>(dy) * dstStep;
    for (size_t j = 0; j < width; ++j) {
      // For 200 at full weights: 409600 >> 4 = 25600, times 2048 >> 16 = 800, and (800 + 2) >> 2 =
      // 200.
      const uint32_t p0 = (static_cast<uint32_t>(r0[j] >> 4) * b0) >> 16,
                     p1 = (static_cast<uint32_t>(r1[j] >> 4) * b1) >> 16;
      d[j] = static_cast<uint8_t>((p0 + p1 + 2) >> 2);
    }
  }
}

}  // namespace

// All four sizes must be above zero, since the scales divide by them. The value of taps has no
// effect.
void ResizePixelArea8(const uint8_t* src, int32_t srcStep, int32_t srcW, int32_t srcH, uint8_t* dst,
                      int32_t dstStep, int32_t dstW, int32_t dstH, int32_t channels, int32_t taps) {
  (void)taps;
  const double ix = static_cast<double>(dstW) / srcW, iy = static_cast<double>(dstH) / srcH;
  const double sx = 1 / ix, sy = 1 / iy;
  const double kx = std::round(sx), ky = std::round(sy);
  const bool exact = std::abs(sx - kx) < kExact && std::abs(sy - ky) < kExact;
  // One growing side sends both axes to the two-tap path: 640 x 480 to 320 x 960 has sx = 2 but sy
  // = 0.5. Block means need whole factors on both axes, so 1920 x 1080 to 1280 x 720, at 1.5, is
  // weighted.
  if (sx >= 1 && sy >= 1) {
    if (exact)
      ResizeAreaBlocks(src, srcStep, dst, dstStep, dstW, dstH, channels, static_cast<int32_t>(kx),
                       static_cast<int32_t>(ky));
    else
      ResizeAreaWeighted(src, srcStep, srcW, srcH, dst, dstStep, dstW, dstH, channels, sx, sy);
    return;
  }
  ResizeTwoTapRows(src, srcStep, srcW, srcH, dst, dstStep, dstW, dstH, channels, sx, sy, ix, iy);
}

}  // namespace vorta::lunq
