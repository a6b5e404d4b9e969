/*
 * Checks two mask kernels pixel by pixel: get_highlight_edge against a naive loop and a few
 * hand-placed pixels, and fill_hard_mask on a window inside a larger image. The images are small
 * and computed without random numbers, so a failure repeats exactly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "stages/ghosts/mask_kernels.h"

namespace vorta {
namespace {

mqv::Mat filled(int rows, int cols, int value) {
  mqv::Mat m(rows, cols, mqv::MQV_8UC1);
  m.setTo(value);
  return m;
}

TEST(HighlightEdge, MatchesTheNaiveRuleOnARandomImage) {
  const int rows = 23, cols = 31;
  mqv::Mat src(rows, cols, mqv::MQV_8UC1);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x)
      src.ptr<uint8_t>(y)[x] = static_cast<uint8_t>((x * 73 + y * 151 + x * y) % 90);
  }
  mqv::Mat dst;
  get_highlight_edge(src, dst, 32);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      bool edge = false;
      // A pixel is compared with its right and lower neighbours only, so the last row and column
      // have no full pair and stay 0.
      if (y < rows - 1 && x < cols - 1) {
        const int s = src.ptr<uint8_t>(y)[x];
        edge = std::abs(s - src.ptr<uint8_t>(y)[x + 1]) > 32 || std::abs(s - src.ptr<uint8_t>(y + 1)[x]) > 32;
      }
      ASSERT_EQ(dst.ptr<uint8_t>(y)[x], edge ? 255 : 0) << x << "," << y;
    }
  }
}

// A lone 33 at (2, 2) is seen by the pixel above, by the pixel to the left and by itself. At (4,
// 4) those two neighbours are in the last column and row, so nothing is marked. Checking the count
// as well as the positions rules out extra marks.
TEST(HighlightEdge, ThresholdIsStrictAndLonePixelsMarkTheirUpperLeftNeighbours) {
  struct Case {
    int value, y, x;
    std::vector<std::pair<int, int>> marked;  // (y, x)
  } cases[] = {
      {32, 2, 2, {}},
      {33, 2, 2, {{1, 2}, {2, 1}, {2, 2}}},
      {255, 4, 4, {}},  // the bottom-right corner is never tested
  };
  for (const Case& c : cases) {
    mqv::Mat src = filled(5, 5, 0), dst;
    src.ptr<uint8_t>(c.y)[c.x] = static_cast<uint8_t>(c.value);
    get_highlight_edge(src, dst, 32);
    int count = 0;
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 5; ++x) count += dst.ptr<uint8_t>(y)[x] != 0;
    }
    EXPECT_EQ(count, static_cast<int>(c.marked.size())) << c.value;
    for (auto [y, x] : c.marked) EXPECT_EQ(dst.ptr<uint8_t>(y)[x], 255);
  }
  // The only row is also the last one, so even a step from 200 to 0 marks nothing.
  mqv::Mat one_row = filled(1, 8, 200), dst;
  one_row.ptr<uint8_t>()[3] = 0;
  get_highlight_edge(one_row, dst, 32);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.ptr<uint8_t>()[x], 0);
}

TEST(HardMaskFill, FullWeightThroughTheRowStep) {
  mqv::Mat parent = filled(6, 9, 3);
  // The window shares the parent's row step. Filling its 20 pixels as one run would overwrite the
  // 3s beside it.
  mqv::Mat roi(parent, mqv::Rect(2, 1, 5, 4));
  fill_hard_mask(roi);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 9; ++x) {
      const bool inside = y >= 1 && y < 5 && x >= 2 && x < 7;
      ASSERT_EQ(parent.ptr<uint8_t>(y)[x], inside ? 128 : 3);
    }
  }
}

}  // namespace
}  // namespace vorta
