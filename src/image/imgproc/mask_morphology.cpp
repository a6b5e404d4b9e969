#include "image/imgproc/mask_morphology.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorta::mqv {
namespace {

constexpr uint8_t kOn = 255;
constexpr uint8_t kOff = 0;
// A step marks the pixels it changes instead of changing them, so that every decision still sees the
// mask as it was when the step began; a final sweep turns the marks into values. An erosion mark
// still counts as on, a dilation mark not yet: the decision sums below see the difference.
constexpr uint8_t kErodeMark = 254;
constexpr uint8_t kFillMark = 1;

enum class Morph { kErode, kFill };

// The decision for one pixel from its neighbours. With three or four of them the sum alone tells
// whether one is 0 (erosion: at most 3 x 255 - 4, or below 4 x 254) or 255 at the step's start
// (dilation: a single 255 exceeds the marks of all the others). Corners and thin masks look at the
// values themselves.
template <Morph op>
bool changes(uint8_t value, int sum, int count, bool any_off, bool any_on) {
  if constexpr (op == Morph::kErode) {
    if (value != kOn) return false;
    if (count == 4) return sum < 4 * kErodeMark;
    if (count == 3) return sum <= 3 * kOn - 4;
    return any_off;
  } else {
    if (value != kOff) return false;
    if (count == 4) return sum >= 4 * kFillMark + 1;
    if (count == 3) return sum >= 3 * kFillMark + 1;
    return any_on;
  }
}

template <Morph op>
constexpr uint8_t kMark = op == Morph::kErode ? kErodeMark : kFillMark;

// One pixel with any number of neighbours: the image border and masks of one row or column.
template <Morph op>
void markEdgePixel(uint8_t* mask, int32_t stride, int32_t width, int32_t height, int32_t x, int32_t y) {
  uint8_t* p = mask + static_cast<intptr_t>(y) * stride + x;
  int sum = 0, count = 0;
  bool any_off = false, any_on = false;
  auto take = [&](uint8_t v) {
    sum += v;
    ++count;
    any_off |= v == kOff;
    any_on |= v == kOn;
  };
  if (x > 0) take(p[-1]);
  if (x + 1 < width) take(p[1]);
  if (y > 0) take(p[-stride]);
  if (y + 1 < height) take(p[stride]);
  if (changes<op>(*p, sum, count, any_off, any_on)) *p = kMark<op>;
}

// The inner pixels of row y, 1 .. width - 2, with the pixel left of them already decided. Their sums
// are taken in vector lanes from the row as it stands, which leaves one case open: a left neighbour
// that is itself decided in this pass and whose mark moves the sum across the threshold by its 1.
// A second, in-order pass settles those pixels one at a time.
template <Morph op>
void markInnerRow(uint8_t* row, const uint8_t* up, const uint8_t* down, int32_t width, uint16_t* sums,
                  uint8_t* open) {
  constexpr uint8_t candidate = op == Morph::kErode ? kOn : kOff;
  constexpr int edge = op == Morph::kErode ? 4 * kErodeMark : 4 * kFillMark;  // the sum open to a mark
  uint8_t any_open = 0;
  for (int32_t x = 1; x + 1 < width; ++x) {
    const int sum = row[x - 1] + row[x + 1] + up[x] + down[x];
    sums[x] = static_cast<uint16_t>(sum);
    open[x] = (sum == edge) & (row[x - 1] == candidate);
    any_open |= open[x];
  }
  for (int32_t x = 1; x + 1 < width; ++x) {
    row[x] = changes<op>(row[x], sums[x], 4, false, false) ? kMark<op> : row[x];
  }
  if (!any_open) return;  // binary masks never leave a sum open
  for (int32_t x = 1; x + 1 < width; ++x) {
    if (!open[x] || (row[x] != candidate && row[x] != kMark<op>)) continue;
    const bool marked_left = row[x - 1] == kMark<op>;
    const int sum = op == Morph::kErode ? sums[x] - marked_left : sums[x] + marked_left;
    row[x] = changes<op>(candidate, sum, 4, false, false) ? kMark<op> : candidate;
  }
}

// The final sweep of one row: marks become values.
template <Morph op>
void sweepRow(uint8_t* row, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    if constexpr (op == Morph::kErode) {
      row[x] = row[x] == kErodeMark ? kOff : row[x];
    } else {
      row[x] = row[x] != kOff ? kOn : kOff;
    }
  }
}

// Row by row, as the marks rule it: every pixel sees its left and upper neighbours as decided in
// this step and the others as they were. A row is swept once the row below it is decided.
template <Morph op>
void step(uint8_t* mask, int32_t stride, int32_t width, int32_t height, uint16_t* sums, uint8_t* open) {
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = mask + static_cast<intptr_t>(y) * stride;
    if (y == 0 || y + 1 == height) {
      for (int32_t x = 0; x < width; ++x) markEdgePixel<op>(mask, stride, width, height, x, y);
    } else {
      markEdgePixel<op>(mask, stride, width, height, 0, y);
      markInnerRow<op>(row, row - stride, row + stride, width, sums, open);
      if (width > 1) markEdgePixel<op>(mask, stride, width, height, width - 1, y);
    }
    if (y > 0) sweepRow<op>(row - stride, width);
  }
  sweepRow<op>(mask + static_cast<intptr_t>(height - 1) * stride, width);
}

template <Morph op>
void run(uint8_t* mask, int32_t stride, int32_t width, int32_t height, int32_t iterations) {
  if (mask == nullptr || width < 1 || height < 1 || iterations < 1) return;
  std::vector<uint16_t> sums(static_cast<size_t>(width));
  std::vector<uint8_t> open(static_cast<size_t>(width));
  for (int32_t i = 0; i < iterations; ++i) step<op>(mask, stride, width, height, sums.data(), open.data());
}

}  // namespace

void mask_erode_u8(uint8_t* mask, int32_t stride, int32_t width, int32_t height, int32_t iterations) {
  run<Morph::kErode>(mask, stride, width, height, iterations);
}

void mask_fill_u8(uint8_t* mask, int32_t stride, int32_t width, int32_t height, int32_t iterations) {
  run<Morph::kFill>(mask, stride, width, height, iterations);
}

}  // namespace vorta::mqv
