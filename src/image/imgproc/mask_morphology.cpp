#include "image/imgproc/mask_morphology.h"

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

template <Morph op>
void step(uint8_t* mask, int32_t stride, int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) {
    if (y == 0 || y + 1 == height) {
      for (int32_t x = 0; x < width; ++x) markEdgePixel<op>(mask, stride, width, height, x, y);
      continue;
    }
    markEdgePixel<op>(mask, stride, width, height, 0, y);
    uint8_t* row = mask + static_cast<intptr_t>(y) * stride;
    for (int32_t x = 1; x + 1 < width; ++x) {
      const int sum = row[x - 1] + row[x + 1] + row[x - stride] + row[x + stride];
      if (changes<op>(row[x], sum, 4, false, false)) row[x] = kMark<op>;
    }
    if (width > 1) markEdgePixel<op>(mask, stride, width, height, width - 1, y);
  }
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = mask + static_cast<intptr_t>(y) * stride;
    for (int32_t x = 0; x < width; ++x) {
      if constexpr (op == Morph::kErode) {
        row[x] = row[x] == kErodeMark ? kOff : row[x];
      } else {
        row[x] = row[x] != kOff ? kOn : kOff;
      }
    }
  }
}

template <Morph op>
void run(uint8_t* mask, int32_t stride, int32_t width, int32_t height, int32_t iterations) {
  if (mask == nullptr || width < 1 || height < 1) return;
  for (int32_t i = 0; i < iterations; ++i) step<op>(mask, stride, width, height);
}

}  // namespace

void mask_erode_u8(uint8_t* mask, int32_t stride, int32_t width, int32_t height, int32_t iterations) {
  run<Morph::kErode>(mask, stride, width, height, iterations);
}

void mask_fill_u8(uint8_t* mask, int32_t stride, int32_t width, int32_t height, int32_t iterations) {
  run<Morph::kFill>(mask, stride, width, height, iterations);
}

}  // namespace vorta::mqv
