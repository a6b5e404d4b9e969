/*
 * Scores frames for sharpness, builds flow fields, bounds the window a block reads and finishes
 * the network's output. Gradient and CalcFlow claim whole frames from the counter `next` and write
 * only the entry of the claimed frame. For an output block, inverseRows puts the codes into the B,
 * G, R order that shadeRows expects, so it must run first. convertToBggr and restoreFromBggr undo
 * each other only when given the same size and pattern.
 */
#include "modules/dravik/frame_tasks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "image/hx/error.h"
#include "runtime/base/arith.h"

namespace vorta::dravik {
namespace {

// Two absolute differences of 8-bit values add up to at most 510, so every sum has a bin.
constexpr int kHistogram = 512;
constexpr int kMaxHalfWindow = 336;

// Rows a, a + 1, ... moved by (dy, dx) whole units of `unit` samples, cyclically.
void cyclicShift(uint16_t* data, int rows, int cols, size_t step, int unit, int dy, int dx) {
  // The copy is needed because writing in place would overwrite cells that are still to be read.
  std::vector<uint16_t> copy(static_cast<size_t>(rows) * cols * unit);
  for (int y = 0; y < rows; ++y)
    std::memcpy(copy.data() + static_cast<size_t>(y) * cols * unit, data + y * step,
                sizeof(uint16_t) * cols * unit);
  for (int y = 0; y < rows; ++y) {
    // The second remainder wraps negative shifts: with 4 rows, y = 0 and dy = -1 give -1, then 3.
    const int sy = ((y + dy) % rows + rows) % rows;
    for (int x = 0; x < cols; ++x) {
      const int sx = ((x + dx) % cols + cols) % cols;
      std::memcpy(data + y * step + static_cast<size_t>(x) * unit,
                  copy.data() + (static_cast<size_t>(sy) * cols + sx) * unit, sizeof(uint16_t) * unit);
    }
  }
}

// The cell shift that makes pattern p BGGR: the source row and column offsets.
void bggrShift(CellPattern p, int* dy, int* dx) {
  *dy = (p == CellPattern::kRGGB || p == CellPattern::kGRBG) ? 1 : 0;
  *dx = (p == CellPattern::kRGGB || p == CellPattern::kGBRG) ? 1 : 0;
}

}  // namespace

// Four zeros mean no crop: 1000 rows then give y0 125 and height 750. Crop bounds are halved
// before the subtraction, so top 3 and bottom 9 give y0 1 and height 3.
ScoreRegion scoreRegion(int rows, int cols, int left, int top, int right, int bottom) {
  if (left == 0 && top == 0 && right == 0 && bottom == 0)
    return {rows / 8, rows - 2 * (rows / 8), cols / 8, cols - 2 * (cols / 8)};
  return {top / 2, bottom / 2 - top / 2, left / 2, right / 2 - left / 2};
}

// Counts each cell's absolute differences to its upper and left neighbours in a histogram, then
// adds up the largest from the top bin down. `lut` needs 2048 entries.
uint32_t sharpness(const hx::Mat& luminance, const ScoreRegion& r, const uint8_t* lut) {
  if (r.height <= 0 || r.width <= 0) return 0;
  std::vector<uint8_t> t(static_cast<size_t>(r.height) * r.width);
  for (int y = 0; y < r.height; ++y) {
    const auto* row = luminance.ptr<int16_t>(r.y0 + y) + r.x0;
    for (int x = 0; x < r.width; ++x)
      t[static_cast<size_t>(y) * r.width + x] = lut[std::clamp<int>(row[x], 0, 2047)];
  }
  uint32_t hist[kHistogram] = {};
  for (int y = 1; y < r.height; ++y)
    for (int x = 1; x < r.width; ++x) {
      const int v = t[static_cast<size_t>(y) * r.width + x];
      ++hist[std::abs(v - t[static_cast<size_t>(y - 1) * r.width + x]) +
             std::abs(v - t[static_cast<size_t>(y) * r.width + x - 1])];
    }
  uint32_t quota = static_cast<uint32_t>(static_cast<double>(r.height) * r.width * 0.05);
  uint32_t sum = 0;
  for (int v = kHistogram - 1; v >= 0; --v) {
    // The last bin counts only for the rest of the quota: with a quota of 100, 30 cells at 510 and
    // 90 at 400 give 30 x 510 + 70 x 400 = 43300.
    if (quota <= hist[v]) {
      sum += quota * static_cast<uint32_t>(v);
      break;
    }
    sum += hist[v] * static_cast<uint32_t>(v);
    quota -= hist[v];
  }
  return sum;
}

Gradient::Gradient(const std::vector<hx::Mat>& planes, const ScoreRegion& region, const uint8_t* lut,
                   std::vector<uint32_t>& scores)
    : planes_(planes), region_(region), lut_(lut), scores_(scores) {
  // Keeps the 32-bit sum in sharpness from overflowing; the largest area that passes is 4202512
  // cells.
  if (!(int64_t{region.height} * region.width * INT64_C(511) < INT_MAX))
    hx::fail<hx::HxCore>(hx::kStsAssert, "HX_Assert failed: row[1] * col[1] * INT64_C(511) < INT_MAX");
  if (scores.size() != planes.size())
    hx::fail<hx::HxCore>(hx::kStsAssert, "HX_Assert failed: v.size() == static_cast<size_t>(mr->count)");
}

void Gradient::operator()(int* next, int end) const {
  for (int i = claimItem(next); i < end; i = claimItem(next))
    scores_[i] = sharpness(planes_[i], region_, lut_);
}

void homographyFlow(const double* h, float* flow, int rows, int cols) {
  for (int y = 0; y < rows; ++y) {
    float* f = flow + static_cast<size_t>(y) * cols * 2;
    for (int x = 0; x < cols; ++x) {
      const double w = h[6] * x + h[7] * y + 1.0;
      // A NaN weight also fails this test and leaves the cell without displacement.
      if (w > 0) {
        f[2 * x] = static_cast<float>((h[0] * x + h[1] * y + h[2]) / w - x);
        f[2 * x + 1] = static_cast<float>((h[3] * x + h[4] * y + h[5]) / w - y);
      } else {
        f[2 * x] = f[2 * x + 1] = 0.0f;
      }
    }
  }
}

void CalcFlow::operator()(int* next, int end) const {
  for (int i = claimItem(next); i < end; i = claimItem(next))
    homographyFlow(homos_[i].data(), flows_[i], rows_, cols_);
}

// Takes the bounding box of the displaced cells; maxx and maxy are the last valid column and row,
// not sizes. Columns 100 to 363 with a flow of 2.5 give 102 to 366, the 1 added making up for
// truncation.
hx::Rect limitWindow(const float* flow, size_t step, hx::Rect r, int maxx, int maxy, bool log) {
  double sumx = 0, sumy = 0;
  int minx = maxx, miny = maxy, maxpx = 0, maxpy = 0;
  for (int v = r.y; v < r.y + r.height; ++v) {
    const float* f = flow + static_cast<size_t>(v) * step;
    for (int u = r.x; u < r.x + r.width; ++u) {
      const float dx = f[2 * u], dy = f[2 * u + 1];
      sumx += dx;
      sumy += dy;
      const int px = saturate_trunc<int32_t>(dx + static_cast<float>(u));
      const int py = saturate_trunc<int32_t>(dy + static_cast<float>(v));
      minx = std::min(minx, px);
      miny = std::min(miny, py);
      maxpx = std::max(maxpx, px);
      maxpy = std::max(maxpy, py);
    }
  }
  const float n = static_cast<float>(r.width) * static_cast<float>(r.height);
  const float meanx = static_cast<float>(sumx) / n, meany = static_cast<float>(sumy) / n;
  int x0 = std::clamp(minx, 0, maxx), x1 = std::clamp(maxpx + 1, 0, maxx);
  int y0 = std::clamp(miny, 0, maxy), y1 = std::clamp(maxpy + 1, 0, maxy);
  const auto print = [&] {
    if (!log) return;
    hx::printf(0, "ave_offset: (%f:%f)\n", static_cast<double>(meanx), static_cast<double>(meany));
    hx::printf(0, "limit warprect:(%d:%d;\t%d:%d)\n", x0, x1, y0, y1);
    hx::printf(0, "limit width:%d,\t height:%d\n", x1 - x0 + 1, y1 - y0 + 1);
  };
  // A box over 336 columns is replaced by a window ending where the mean flow puts the region's
  // last column: x 100, width 264 and mean 2 give columns 30 to 365. At the border it gets
  // narrower instead of moving: s = -10 gives 0 to 325.
  if (x1 - x0 > kMaxHalfWindow - 1) {
    const int s = saturate_trunc<int32_t>(meanx + static_cast<float>(r.x + r.width - kMaxHalfWindow));
    x0 = std::clamp(s, 0, maxx);
    x1 = std::clamp(s + kMaxHalfWindow - 1, 0, maxx);
    print();
  }
  if (y1 - y0 >= kMaxHalfWindow) {
    const int s = saturate_trunc<int32_t>(meany + static_cast<float>(r.y + r.height - kMaxHalfWindow));
    y0 = std::clamp(s, 0, maxy);
    y1 = std::clamp(s + kMaxHalfWindow - 1, 0, maxy);
    print();
  }
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

void inverseRows(const uint16_t* src, const uint16_t* tables, uint16_t* dst, int cols, int a, int b) {
  for (int y = a; y < b; ++y) {
    const uint16_t* s = src + static_cast<size_t>(y) * cols * 3;
    uint16_t* d = dst + static_cast<size_t>(y) * cols * 3;
    for (int x = 0; x < cols; ++x, s += 3, d += 3) {
      // The tables lie in B, G, R order with 65536 entries each, so every 16-bit code is a valid
      // index.
      d[0] = tables[s[2]];
      d[1] = tables[65536 + s[1]];
      d[2] = tables[2 * 65536 + s[0]];
    }
  }
}

// The green with the lower phase comes first: phases blue, green, green, red give {3, 1, 2, 0}.
std::array<int, 4> colourPhases(uint32_t word) {
  std::array<int, 4> map{};
  bool firstGreen = true;
  for (int k = 0; k < 4; ++k) {
    switch (phaseColour(word, k)) {
      case CellColour::kRed: map[0] = k; break;
      case CellColour::kBlue: map[3] = k; break;
      default: map[firstGreen ? 1 : 2] = k; firstGreen = false;
    }
  }
  return map;
}

// a and b count pairs of block rows. Samples must not exceed 32767, since they are read as signed.
void shadeRows(const BlockShading& s, hx::Point origin, uint16_t* block, int cols, int a, int b) {
  const size_t plane = static_cast<size_t>(s.hrows) * s.hcols;
  const int16_t* gR = s.planes + s.colourPhase[0] * plane;
  const int16_t* gG1 = s.planes + s.colourPhase[1] * plane;
  const int16_t* gG2 = s.planes + s.colourPhase[2] * plane;
  const int16_t* gB = s.planes + s.colourPhase[3] * plane;
  auto apply = [](int32_t v) { return static_cast<uint16_t>(std::clamp(v, 0, 16383)); };
  for (int j = a; j < b; ++j) {
    const size_t row = static_cast<size_t>(origin.y / 2 + j) * s.hcols + origin.x / 2;
    for (int c = 0; c < cols / 2; ++c) {
      const int32_t kB = gB[row + c], kR = gR[row + c], kG = gG1[row + c] + gG2[row + c];
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          uint16_t* p = block + (static_cast<size_t>(2 * j + dy) * cols + 2 * c + dx) * 3;
          p[0] = apply((kB * static_cast<int16_t>(p[0]) + 2048) >> 12);
          // Green uses the mean of its two gains: 4096 and 8192 turn 1000 into 1500. The largest
          // product, 65534 x 32767, still fits in 32 bits.
          p[1] = apply(((kG * static_cast<int16_t>(p[1])) / 2 + 2048) >> 12);
          p[2] = apply((kR * static_cast<int16_t>(p[2]) + 2048) >> 12);
        }
      }
    }
  }
}

void convertToBggr(uint16_t* frame, int rows, int cols, size_t step, CellPattern p) {
  int dy, dx;
  bggrShift(p, &dy, &dx);
  // For RGGB the blue sample at (1, 1) moves to (0, 0). Rows and columns must be even, or the
  // wrapped edge would break the pattern.
  if (dy != 0 || dx != 0) cyclicShift(frame, rows, cols, step, 1, dy, dx);
}

void restoreFromBggr(uint16_t* image, int rows, int cols, size_t step, CellPattern p) {
  int dy, dx;
  bggrShift(p, &dy, &dx);
  // The negated offsets move whole pixels of three samples back, wrapped edges included.
  if (dy != 0 || dx != 0) cyclicShift(image, rows, cols, step, 3, -dy, -dx);
}

}  // namespace vorta::dravik
