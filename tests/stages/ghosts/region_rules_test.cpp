/*
 * Checks the rules that work on whole connected regions of a mask: turning them into rectangles,
 * and copying, moving, removing or growing them. The cases paint rectangles of known area into
 * blank masks, run one rule and compare single pixels, pixel counts or whole images. Rules that
 * take a RegionTable need it created and labelled from the mask first, and the test frees it
 * afterwards. Many cases put one region exactly on a limit and another just beside it.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <tuple>

#include "stages/ghosts/ghost_regions.h"
#include "stages/ghosts/region_rects.h"

namespace vorta {
namespace {

cv::Mat zeros(int rows, int cols) { return cv::Mat::zeros(rows, cols, CV_8UC1); }

void paint(cv::Mat& m, int x, int y, int w, int h, int value = 255) { m(cv::Rect(x, y, w, h)).setTo(value); }

// Runs RegionMask once and keeps its results. n starts at -1, so a count of 0 for a blank mask
// must have been written by the call.
struct Rects {
  __tag_rect r[kMaxRegionRects];
  int32_t n = -1;
  int32_t exceeded = 0;
  Rects(const cv::Mat& mask, RegionRectOptions options) {
    RegionMask(nullptr, mask.data, mask.cols, mask.rows, static_cast<int32_t>(mask.step), r, &n, options,
               &exceeded);
  }
};

bool same(const __tag_rect& a, const __tag_rect& b) {
  return std::tie(a.left, a.top, a.right, a.bottom) == std::tie(b.left, b.top, b.right, b.bottom);
}

// Left and top are rounded down to the grid, right and bottom up, and the far sides are exclusive.
// The L covers columns 40 to 55 and rows 20 to 35, so with a grid of 16 it becomes 32 to 64 by 16
// to 48.
TEST(RegionMask, GridAlignedRectanglesAroundMergedBoxes) {
  cv::Mat mask = zeros(48, 70);
  paint(mask, 17, 3, 4, 5, 9);  // any nonzero value counts
  // A blob inside the box of an L-shaped one, not touching it: one rectangle for both.
  paint(mask, 40, 20, 2, 16);
  paint(mask, 40, 34, 16, 2);
  paint(mask, 50, 22, 3, 3);
  Rects rects(mask, {16, false, false});
  ASSERT_EQ(rects.n, 2);
  EXPECT_TRUE(same(rects.r[0], {16, 0, 32, 16}));
  EXPECT_TRUE(same(rects.r[1], {32, 16, 64, 48}));

  // The aligned rectangle overlaps the one of the L in columns 48 to 63, yet both are kept: the
  // merge goes by the regions' own boxes, and columns 62 to 69 do not meet 40 to 55.
  paint(mask, 62, 40, 8, 8);  // at the corner the rectangle ends at the image's size
  Rects clipped(mask, {16, false, false});
  ASSERT_EQ(clipped.n, 3);
  EXPECT_TRUE(same(clipped.r[2], {48, 32, 70, 48}));

  EXPECT_EQ(Rects(zeros(20, 20), {4, false, false}).n, 0);
}

TEST(RegionMask, WholeImageForManyRegionsLargeAreasOrOnRequest) {
  // The whole image is given by its last column and row, 99 and 59, unlike the grid rectangles,
  // whose far sides are exclusive.
  const __tag_rect whole = {0, 0, 99, 59};
  cv::Mat many = zeros(60, 100);
  for (int i = 0; i < 20; ++i) paint(many, (i % 10) * 10, (i / 10) * 30, 2, 2);
  Rects crowded(many, {4, false, false});
  ASSERT_EQ(crowded.n, 1);
  EXPECT_TRUE(same(crowded.r[0], whole));

  cv::Mat few = zeros(60, 100);
  paint(few, 10, 10, 3, 3);
  Rects requested(few, {4, true, false});
  ASSERT_EQ(requested.n, 1);
  EXPECT_TRUE(same(requested.r[0], whole));
  EXPECT_EQ(requested.exceeded, 0);

  cv::Mat large = zeros(60, 100);
  // 3200 of the 6000 pixels. Only the third option turns this into the whole image and sets
  // exceeded; the second option gives the whole image with exceeded still 0.
  paint(large, 0, 0, 80, 40);
  Rects checked(large, {4, false, true});
  ASSERT_EQ(checked.n, 1);
  EXPECT_TRUE(same(checked.r[0], whole));
  EXPECT_EQ(checked.exceeded, 1);
  Rects unchecked(large, {4, false, false});
  EXPECT_TRUE(same(unchecked.r[0], {0, 0, 80, 40}));
  EXPECT_EQ(unchecked.exceeded, 0);
}

// The first source region meets dst in the single pixel (7, 7) and is taken over in full,
// replacing the 50 there by 200. The second region meets nothing and stays behind. In both modes
// the pixel of dst at the far corner keeps its value.
TEST(FilterMaskRegions, CopiesOrMovesRegionsThatTouch) {
  for (const bool move : {false, true}) {
    cv::Mat src = zeros(20, 30), dst = zeros(20, 30);
    paint(src, 2, 2, 6, 6, 200);
    paint(src, 20, 10, 5, 5, 90);
    dst.at<uint8_t>(7, 7) = 50;  // one shared pixel
    dst.at<uint8_t>(0, 29) = 255;
    const cv::Mat src_before = src.clone(), dst_before = dst.clone();
    filter_mask_regions(nullptr, src.data, dst.data, 30, 20, 30, 30, move);
    cv::Mat expected_dst = dst_before.clone();
    paint(expected_dst, 2, 2, 6, 6, 200);  // the source value, not 255
    EXPECT_EQ(cv::countNonZero(dst != expected_dst), 0) << move;
    cv::Mat expected_src = src_before.clone();
    // Moving differs from copying only here: the region that was taken over is cleared in the
    // source.
    if (move) paint(expected_src, 2, 2, 6, 6, 0);
    EXPECT_EQ(cv::countNonZero(src != expected_src), 0) << move;
  }
}

// A region of exactly the limit stays: the line of 16 at limit 16, the 8 x 8 block at limit 64.
// The 15 pixels go in both runs.
TEST(GhostRegionRules, RemoveSmallRegionsKeepsTheMinimum) {
  for (const int limit : {16, 64}) {
    cv::Mat mask = zeros(30, 40);
    paint(mask, 1, 1, 5, 3);  // 15 pixels
    // A line of 64 pixels would not fit into the 40 columns, so it is drawn for limit 16 only.
    const bool keeps_line = limit <= 30;
    if (keeps_line) paint(mask, 10, 1, limit, 1);  // exactly the limit
    paint(mask, 1, 20, 8, 8);                      // 64 pixels
    RegionTable t;
    ASSERT_EQ(region_table_create(nullptr, &t, 0, 0, 40, 30, 40, 30, kRegionCapacity), kOk);
    label_mask_runs(nullptr, &t, mask.data, Connectivity::kEight, 255, true);
    remove_small_regions(t, mask.data, 40, limit);
    EXPECT_EQ(mask.at<uint8_t>(1, 1), 0);
    EXPECT_EQ(mask.at<uint8_t>(25, 5), 255) << "64 pixels stay at limit " << limit;
    if (keeps_line) {
      EXPECT_EQ(mask.at<uint8_t>(1, 10), 255);
    }
    region_table_free(nullptr, &t);
  }
}

TEST(GhostRegionRules, HighlightRegionsNeedEnoughBrightPixels) {
  // A region of 1000 pixels: 13 bright pixels (ratio 13 / 1001) move it, 12 do not; a gray equal to the
  // threshold is not bright.
  for (const auto& [bright, at_threshold, moves] :
       {std::tuple{13, 0, true}, std::tuple{12, 5, false}, std::tuple{14, 0, true}}) {
    cv::Mat source = zeros(60, 80), dest = zeros(60, 80), gray(60, 80, CV_8UC1, cv::Scalar(100));
    paint(source, 10, 10, 40, 25);
    for (int i = 0; i < bright; ++i) gray.at<uint8_t>(12, 12 + i) = 253;
    for (int i = 0; i < at_threshold; ++i) gray.at<uint8_t>(14, 12 + i) = 252;
    // Starting from 7 shows that the moved pixels are added to the counter: 7 + 1000 = 1007.
    int32_t counter = 7;
    move_highlight_regions(nullptr, dest.data, source.data, gray.data, 80, 60, 80, 252, &counter);
    EXPECT_EQ(counter, moves ? 1007 : 7) << bright;
    EXPECT_EQ(cv::countNonZero(dest), moves ? 1000 : 0);
    EXPECT_EQ(cv::countNonZero(source), moves ? 0 : 1000);
  }
}

TEST(GhostRegionRules, OverlappingGhostsJoinTheHighlightMask) {
  cv::Mat highlight = zeros(60, 80), ghost = zeros(60, 80);
  paint(highlight, 10, 10, 10, 10);
  paint(highlight, 24, 10, 10, 10);
  // It covers columns 15 to 29, so it meets the first highlight region in 15 to 19 and the second
  // in 24 to 29. Pixel (15, 22), checked below, lies in the gap between them and can only come
  // from the move.
  paint(ghost, 15, 12, 15, 6);  // overlaps both highlight regions: moved once
  paint(ghost, 68, 40, 8, 8);   // elsewhere: stays
  paint(highlight, 40, 40, 12, 12);
  paint(ghost, 51, 40, 10, 12);  // shares one column with a highlight region: stays
  check_highlight_ghost(highlight.data, ghost.data, 80, 60, 80);
  EXPECT_EQ(ghost.at<uint8_t>(15, 20), 0);
  EXPECT_EQ(highlight.at<uint8_t>(15, 22), 255);
  EXPECT_EQ(ghost.at<uint8_t>(44, 70), 255);
  EXPECT_EQ(ghost.at<uint8_t>(44, 54), 255);
  // What remains is the 8 x 8 region and the 10 x 12 one, whose 12 shared pixels in column 51 are
  // too few to move it.
  EXPECT_EQ(cv::countNonZero(ghost), 64 + 120);
}

TEST(GhostRegionRules, TouchingLargeRegionsAreAddedGrown) {
  // M holds one region of 63 or 64 pixels; ML holds a region that overlaps it and one that does not.
  for (const int area : {63, 64}) {
    cv::Mat m = zeros(40, 50), ml = zeros(40, 50);
    paint(m, 5, 5, 8, 8);
    // Dropping the corner leaves 63 pixels, and the two regions still overlap around (10, 10), so
    // only the area changes between the runs. The overlapping region in ml has just 48 pixels, so
    // the minimum of 64 applies to the region in m.
    if (area == 63) m.at<uint8_t>(12, 12) = 0;
    paint(ml, 10, 10, 12, 4);
    paint(ml, 35, 30, 5, 5);
    RegionTable a, b;
    ASSERT_EQ(region_table_create(nullptr, &a, 0, 0, 50, 40, 50, 40, kRegionCapacity), kOk);
    ASSERT_EQ(region_table_create(nullptr, &b, 0, 0, 50, 40, 50, 40, kRegionCapacity), kOk);
    label_mask_runs(nullptr, &a, m.data, Connectivity::kEight, 255, true);
    label_mask_runs(nullptr, &b, ml.data, Connectivity::kEight, 255, true);
    const cv::Mat before = m.clone();
    add_overlap_regions(a, m.data, 50, 40, b, ml.data, true);
    if (area == 63) {
      EXPECT_EQ(cv::countNonZero(m != before), 0);
    } else {
      // The touching region grown by two pixels in the city-block distance.
      cv::Mat grown = zeros(40, 50);
      paint(grown, 10, 10, 12, 4);
      // Two passes of a 3 x 3 cross reach the pixels at most two steps away along rows and
      // columns; a square would fill the corners too.
      const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
      cv::dilate(grown, grown, cross, cv::Point(-1, -1), 2);
      cv::Mat expected = before | grown;
      EXPECT_EQ(cv::countNonZero(m != expected), 0);
      EXPECT_EQ(m.at<uint8_t>(32, 37), 0);
    }
    region_table_free(nullptr, &a);
    region_table_free(nullptr, &b);
  }
}

}  // namespace
}  // namespace vorta
