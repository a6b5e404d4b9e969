#include "image/mqv/mask_ops.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/mqv/parallel.h"

namespace vorta::mqv {
namespace {

// Running extrema over blocks of w samples, forwards and backwards, give the extremum of any window
// of w samples from two values.
template <typename Op>
void filter_line(uint8_t* line, int n, int r, std::vector<uint8_t>& g, std::vector<uint8_t>& h, Op op) {
  const int w = 2 * r + 1;
  const int padded = (n + w - 1) / w * w;
  std::fill(line + n, line + padded, line[n - 1]);
  for (int start = 0; start < padded; start += w) {
    g[start] = line[start];
    for (int x = start + 1; x < start + w; ++x) g[x] = op(g[x - 1], line[x]);
    h[start + w - 1] = line[start + w - 1];
    for (int x = start + w - 2; x >= start; --x) h[x] = op(h[x + 1], line[x]);
  }
  const int mid_end = std::min(padded - r, n);
  for (int x = 0; x < n; ++x) {
    if (x < r) {
      line[x] = g[x + r];
    } else if (x < mid_end) {
      line[x] = op(g[x + r], h[x - r]);
    } else {
      line[x] = h[x - r];
    }
  }
}

// out = op(a, b) over n samples, in vector lanes.
template <typename Op>
void combine(const uint8_t* a, const uint8_t* b, uint8_t* out, int n, Op op) {
  for (int i = 0; i < n; ++i) out[i] = op(a[i], b[i]);
}

// The running extrema of filter_line down the columns, a strip of columns at a time so that every
// step runs over a row of the strip in vector lanes; the strip's block extrema stay in cache.
template <typename Op>
void filter_columns(Mat& mask, int r, Op op) {
  constexpr int kStrip = 64;
  const int n = mask.rows, w = 2 * r + 1;
  const int padded = (n + w - 1) / w * w;
  std::vector<uint8_t> g(static_cast<size_t>(padded) * kStrip), h(g.size());
  const auto at = [](std::vector<uint8_t>& v, int y) {
    return v.data() + static_cast<ptrdiff_t>(y) * kStrip;
  };
  const int mid_end = std::min(padded - r, n);
  for (int x0 = 0; x0 < mask.cols; x0 += kStrip) {
    const int s = std::min(kStrip, mask.cols - x0);
    // Rows past the last repeat it, as filter_line pads its line.
    const auto in = [&](int y) { return mask.ptr(std::min(y, n - 1)) + x0; };
    for (int start = 0; start < padded; start += w) {
      std::copy_n(in(start), s, at(g, start));
      for (int y = start + 1; y < start + w; ++y) combine(at(g, y - 1), in(y), at(g, y), s, op);
      std::copy_n(in(start + w - 1), s, at(h, start + w - 1));
      for (int y = start + w - 2; y >= start; --y) combine(at(h, y + 1), in(y), at(h, y), s, op);
    }
    for (int y = 0; y < n; ++y) {
      uint8_t* out = mask.ptr(y) + x0;
      if (y < r) {
        std::copy_n(at(g, y + r), s, out);
      } else if (y < mid_end) {
        combine(at(g, y + r), at(h, y - r), out, s, op);
      } else {
        std::copy_n(at(h, y - r), s, out);
      }
    }
  }
}

// Rows into work, then columns into dst: the source is read whole before dst is written.
template <typename Op>
void filter3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int width, int height, ptrdiff_t pitch,
               Op op) {
  const ptrdiff_t w = width;
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = src + y * pitch;
    uint8_t* out = work + y * w;
    out[0] = op(in[0], in[1]);
    for (ptrdiff_t x = 1; x + 1 < w; ++x) out[x] = op(op(in[x - 1], in[x]), in[x + 1]);
    out[w - 1] = op(in[w - 2], in[w - 1]);
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* mid = work + y * w;
    const uint8_t* up = y > 0 ? mid - w : mid;
    const uint8_t* down = y + 1 < height ? mid + w : mid;
    uint8_t* out = dst + y * pitch;
    for (ptrdiff_t x = 0; x < w; ++x) out[x] = op(op(up[x], mid[x]), down[x]);
  }
}

// A radius of 1 takes the direct 3 x 3 passes, which run along rows only.
template <typename Op>
void extremum_filter(Mat& mask, int r, Op op) {
  if (r <= 0 || mask.empty()) return;
  if (r == 1) {
    std::vector<uint8_t> work(static_cast<size_t>(mask.rows) * mask.cols);
    filter3x3(mask.data, mask.data, work.data(), mask.cols, mask.rows, mask.step, op);
    return;
  }
  const int w = 2 * r + 1;
  const int longest = (mask.cols + w - 1) / w * w;
  std::vector<uint8_t> line(longest), g(longest), h(longest);
  for (int y = 0; y < mask.rows; ++y) {
    uint8_t* row = mask.ptr(y);
    std::copy_n(row, mask.cols, line.begin());
    filter_line(line.data(), mask.cols, r, g, h, op);
    std::copy_n(line.begin(), mask.cols, row);
  }
  filter_columns(mask, r, op);
}

// Runs row(y) over every row of a on the image core's pool, in stripes of about 65536 samples.
template <typename Row>
void for_rows(const Mat& a, Row row) {
  const double stripes = static_cast<double>(int64_t{a.rows} * a.cols / 65536);
  parallel_for(
      Range(0, a.rows),
      [&](const Range& range) {
        for (int y = range.start; y < range.end; ++y) row(y);
      },
      stripes);
}

}  // namespace

void max_filter(Mat& mask, int r) {
  extremum_filter(mask, r, [](uint8_t a, uint8_t b) { return std::max(a, b); });
}

void min_filter(Mat& mask, int r) {
  extremum_filter(mask, r, [](uint8_t a, uint8_t b) { return std::min(a, b); });
}

void max_filter3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int width, int height) {
  filter3x3(src, dst, work, width, height, width, [](uint8_t a, uint8_t b) { return std::max(a, b); });
}

void min_filter3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int width, int height) {
  filter3x3(src, dst, work, width, height, width, [](uint8_t a, uint8_t b) { return std::min(a, b); });
}

void addImage(const Mat& a, const Mat& b, Mat& dst, int bits) {
  if (bits > 8) return;
  dst.create(a.rows, a.cols, a.type());
  const int maxv = (1 << bits) - 1;
  for_rows(a, [&](int y) {
    const uint8_t* pa = a.ptr(y);
    const uint8_t* pb = b.ptr(y);
    uint8_t* out = dst.ptr(y);
    for (int x = 0; x < a.cols; ++x) out[x] = static_cast<uint8_t>(std::min(pa[x] + pb[x], maxv));
  });
}

void blend_image(const Mat& a, const Mat& b, Mat& dst, const Mat& mask, int bits) {
  const int channels = a.channels();
  if (channels != 1 && channels != 3) return;
  const int32_t maxv = (1 << bits) - 1;
  for_rows(a, [&](int y) {
    const uint8_t* pa = a.ptr(y);
    const uint8_t* pb = b.ptr(y);
    const uint8_t* pm = mask.ptr(y);
    uint8_t* out = dst.ptr(y);
    for (int x = 0; x < a.cols; ++x) {
      const int32_t m = pm[x];
      for (int c = 0; c < channels; ++c) {
        const int i = channels * x + c;
        out[i] = static_cast<uint8_t>(std::clamp((m * pa[i] + (128 - m) * pb[i] + 64) >> 7, 0, maxv));
      }
    }
  });
}

}  // namespace vorta::mqv
