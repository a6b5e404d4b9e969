/*
 * Checks the run-based labelling of a mask into a RegionTable, its records, and the hole filling
 * built on such a table. A table is created for an area, labelled, read through labels and
 * records, and freed; Labelled ties these steps to its lifetime. Random blobs are compared with
 * OpenCV's connected components, while small drawn masks pin down numbering, capacity, relabelling
 * and offsets. Label 0 means no region, and label k belongs to records[k - 1].
 */
#include "stages/ghosts/region_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <opencv2/imgproc.hpp>
#include <random>
#include <tuple>
#include <vector>

namespace vorta {
namespace {

// The mask is needed only during construction, so a temporary will do; label() reads the table's
// own array, which has no padding between rows. The constructor uses EXPECT because a gtest ASSERT
// returns from its function, which a constructor does not allow.
struct Labelled {
  RegionTable table;
  explicit Labelled(const cv::Mat& mask, int32_t capacity = kRegionCapacity,
                    Connectivity connectivity = Connectivity::kEight, bool write_back = true) {
    EXPECT_EQ(region_table_create(nullptr, &table, 0, 0, mask.cols, mask.rows,
                                  static_cast<int32_t>(mask.step), mask.rows, capacity),
              kOk);
    label_mask_runs(nullptr, &table, mask.data, connectivity, 255, write_back);
  }
  ~Labelled() { region_table_free(nullptr, &table); }
  int label(int y, int x) const { return table.labels[y * table.width + x]; }
};

// Expects at least one row, and every row at least as long as the first, which sets the width.
cv::Mat mask_of(const std::vector<std::string>& rows) {
  cv::Mat m(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), CV_8UC1);
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.cols; ++x) m.at<uint8_t>(y, x) = rows[y][x] == '#' ? 255 : 0;
  }
  return m;
}

// Random blobs: a thresholded blur of noise, so regions have holes, bays and diagonal contacts.
cv::Mat blobs(int rows, int cols, uint32_t seed, int cut) {
  // The blur averages nine samples, which pulls values towards the middle of the range. The
  // caller's cut of 120 therefore gives dense masks and 150 sparse ones, and a fixed seed repeats
  // the same mask.
  cv::Mat noise(rows, cols, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::blur(noise, noise, cv::Size(3, 3));
  return noise > cut;
}

TEST(RegionLabelling, AgreesWithConnectedComponents) {
  for (const auto connectivity : {Connectivity::kEight, Connectivity::kFour}) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message()
                   << "connectivity " << static_cast<int>(connectivity) << " seed " << seed);
      const cv::Mat mask = blobs(37 + seed, 53, seed, seed % 2 ? 150 : 120);
      cv::Mat cv_labels, stats, centroids;
      // OpenCV takes the connectivity as 8 or 4, so the enum's values are passed on directly. One
      // is subtracted because it counts the background as a component.
      const int cv_count = cv::connectedComponentsWithStats(mask, cv_labels, stats, centroids,
                                                            static_cast<int>(connectivity), CV_32S) -
                           1;
      Labelled ours(mask, 32768, connectivity);
      ASSERT_EQ(ours.table.count, cv_count);

      // Same partition: the two labellings map one to one.
      std::map<int, int> to_cv, to_ours;
      for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x) {
          const int a = ours.label(y, x), b = cv_labels.at<int>(y, x);
          ASSERT_EQ(a == 0, b == 0);
          if (!a) continue;
          // emplace returns the existing entry when the label was seen before, so each later pixel
          // must agree with the first. One direction alone would miss two regions merged into one,
          // or one split in two.
          ASSERT_EQ(to_cv.emplace(a, b).first->second, b);
          ASSERT_EQ(to_ours.emplace(b, a).first->second, a);
        }
      }
      for (const auto& [a, b] : to_cv) {
        const RegionRecord& r = ours.table.records[a - 1];
        EXPECT_EQ(r.pixel_count, stats.at<int>(b, cv::CC_STAT_AREA));
        EXPECT_EQ(r.left, stats.at<int>(b, cv::CC_STAT_LEFT));
        EXPECT_EQ(r.top, stats.at<int>(b, cv::CC_STAT_TOP));
        // The records hold the last column and row inside the region, hence the + 1 to compare
        // with a width and height.
        EXPECT_EQ(r.right - r.left + 1, stats.at<int>(b, cv::CC_STAT_WIDTH));
        EXPECT_EQ(r.bottom - r.top + 1, stats.at<int>(b, cv::CC_STAT_HEIGHT));
      }
      // Regions are numbered by their first run: top-most row first, right to left within it.
      for (int k = 1; k < ours.table.count; ++k) {
        EXPECT_LE(ours.table.records[k - 1].top, ours.table.records[k].top);
      }
    }
  }
}

// Provisional labels count down from capacity - 1 = 15. In the top row the right run gets 15 and
// the left one 14; the bottom run touches both and takes 15. Without write_back the left arm still
// reads 14, with it every set pixel reads 1.
TEST(RegionLabelling, MergesRunsUnderTheFirstFoundRoot) {
  const cv::Mat mask = mask_of({"#..#", "#..#", "####"});
  constexpr int32_t kCapacity = 16;
  {
    Labelled provisional(mask, kCapacity, Connectivity::kEight, false);
    EXPECT_EQ(provisional.label(0, 3), kCapacity - 1);  // the right run is found first
    EXPECT_EQ(provisional.label(0, 0), kCapacity - 2);  // keeps its own number after the merge
    EXPECT_EQ(provisional.label(2, 1), kCapacity - 1);
  }
  Labelled final_labels(mask, kCapacity);
  ASSERT_EQ(final_labels.table.count, 1);
  const RegionRecord& r = final_labels.table.records[0];
  EXPECT_EQ(std::tie(r.pixel_count, r.left, r.top, r.right, r.bottom), std::make_tuple(8, 0, 0, 3, 2));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(final_labels.label(y, x), mask.at<uint8_t>(y, x) ? 1 : 0);
  }
}

TEST(RegionLabelling, OrderConnectivityAndCapacity) {
  const cv::Mat diagonal = mask_of({".#", "#."});
  // The two pixels touch only at a corner, which joins them under eight neighbours but not under
  // four.
  EXPECT_EQ(Labelled(diagonal, 16, Connectivity::kEight).table.count, 1);
  EXPECT_EQ(Labelled(diagonal, 16, Connectivity::kFour).table.count, 2);

  Labelled row(mask_of({"#.#.#"}));
  ASSERT_EQ(row.table.count, 3);
  // Runs are found from right to left, so the rightmost pixel is region 1 and the leftmost region
  // 3.
  EXPECT_EQ(row.label(0, 4), 1);
  EXPECT_EQ(row.label(0, 0), 3);

  // A table of capacity 4 has three labels: the fourth separate run stays unlabelled.
  Labelled full(mask_of({"#.#.#", ".....", "..#.."}), 4);
  EXPECT_EQ(full.table.count, 3);
  EXPECT_EQ(full.label(2, 2), 0);
  // The run that found no free label is not counted into another region either: the last record
  // still has its single pixel.
  EXPECT_EQ(full.table.records[3 - 1].pixel_count, 1);

  EXPECT_EQ(Labelled(mask_of({"...", "..."})).table.count, 0);
  Labelled all(mask_of({"###", "###"}));
  ASSERT_EQ(all.table.count, 1);
  EXPECT_EQ(all.table.records[0].pixel_count, 6);
}

TEST(RegionLabelling, RecordsCarryTheirIndexAndNothingElse) {
  // A table labelled with three regions, its words scribbled on, then relabelled with two: the two
  // records hold their own index and zero reserved words, the third is zero throughout.
  const cv::Mat three = mask_of({"#.#.#"}), two = mask_of({"##..#"});
  Labelled t(three);
  EXPECT_EQ(t.table.mask_rows, 1);
  ASSERT_EQ(t.table.count, 3);
  for (int k = 0; k < 3; ++k) std::fill_n(t.table.records[k].reserved, 12, 7);
  // The table is reused without being created again, which works because both masks are 1 x 5. Old
  // records have to be cleared by the labelling itself.
  label_mask_runs(nullptr, &t.table, two.data, Connectivity::kEight, 255, true);
  ASSERT_EQ(t.table.count, 2);
  for (int k = 0; k < 3; ++k) {
    const RegionRecord& r = t.table.records[k];
    EXPECT_EQ(r.index, k < 2 ? k : 0) << k;
    for (const int32_t word : r.reserved) EXPECT_EQ(word, 0) << k;
  }
  // Region 2 is the pair at columns 0 and 1, since the single pixel on the right was found first.
  EXPECT_EQ(std::tie(t.table.records[1].pixel_count, t.table.records[1].left, t.table.records[1].right),
            std::make_tuple(2, 0, 1));
  EXPECT_EQ(t.table.records[2].pixel_count, 0);
}

TEST(RegionLabelling, LabelsAnAreaInsideALargerMask) {
  const cv::Mat mask = mask_of({"#####", "#.#.#", "#####"});
  RegionTable t;
  // The area starts at column 1, row 1 and is 3 x 1, so it sees only \".#.\" from the middle row.
  // The frame around it would join everything if it were read. The step passed is that of the full
  // mask.
  ASSERT_EQ(region_table_create(nullptr, &t, 1, 1, 3, 1, static_cast<int32_t>(mask.step), mask.rows, 8), kOk);
  label_mask_runs(nullptr, &t, mask.data, Connectivity::kEight, 255, true);
  ASSERT_EQ(t.count, 1);
  EXPECT_EQ(t.records[0].left, 1);  // relative to the area
  EXPECT_EQ(t.records[0].right, 1);
  region_table_free(nullptr, &t);
  // Freeing also resets the pointer in the table.
  EXPECT_EQ(t.labels, nullptr);
}

// The hole of 4 is the 2 x 2 block at columns 1 and 2, the hole of 3 lies in columns 4 to 6 of row
// 1. The limit is inclusive: 3 fills only the smaller one, 4 fills both and 2 neither.
TEST(FillMaskHoles, FillsHolesUpToTheLimit) {
  // A hole of 4 pixels and one of 3 pixels.
  const cv::Mat original = mask_of({"##########", "#..#...###", "#..#######", "##########"});
  for (const auto& [limit, four_filled, three_filled] :
       {std::tuple{3, false, true}, std::tuple{4, true, true}, std::tuple{2, false, false}}) {
    // The filling writes into the mask, so each limit starts from a fresh copy.
    cv::Mat mask = original.clone();
    RegionTable t;
    ASSERT_EQ(
        region_table_create(nullptr, &t, 0, 0, mask.cols, mask.rows, mask.cols, mask.rows, kRegionCapacity),
        kOk);
    ASSERT_EQ(fill_mask_holes(nullptr, &t, mask.data, limit), kOk);
    EXPECT_EQ(mask.at<uint8_t>(1, 1) == 255, four_filled) << limit;
    EXPECT_EQ(mask.at<uint8_t>(1, 5) == 255, three_filled) << limit;
    region_table_free(nullptr, &t);
  }
  uint8_t byte = 0;
  EXPECT_EQ(fill_mask_holes(nullptr, nullptr, &byte, 1), kInvalidArgument);
}

}  // namespace
}  // namespace vorta
