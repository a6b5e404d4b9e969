/*
 * Checks two kinds of pixel-stage code on small hand-made input. The fringe tests fill an image
 * with one grey value, reduce it in place and compare samples with the expected drop. The ordering
 * test marks frames by input position, so the sorted order can be read back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stages/pixels/burst_order.h"
#include "stages/pixels/purple_fringe.h"

namespace vorta {
namespace {

mqv::Mat grey(int rows, int cols, uint16_t v) {
  mqv::Mat m(rows, cols, mqv::MQV_16UC3);
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < 3 * cols; ++i) m.ptr<uint16_t>(y)[i] = v;
  }
  return m;
}

TEST(ReducePurple, FlatAndMappedStrengths) {
  mqv::Mat flat = grey(6, 8, 1000);
  reduce_purple_rgbdata(flat, {25, 25, 25}, true);
  for (int y = 0; y < 6; ++y) {
    for (int i = 0; i < 24; ++i) ASSERT_EQ(flat.ptr<uint16_t>(y)[i], 975);
  }
  // The map's top-right corner (2523) lands on the top-right block when the image is large enough.
  mqv::Mat mapped = grey(64, 80, 1000);
  // Only the first amount is set, so channel 0 drops by the mapped 62 while channel 1 must keep
  // 1000.
  reduce_purple_rgbdata(mapped, {25, 0, 0}, false);
  for (int y : {0, 1}) {
    for (int x : {78, 79}) {
      EXPECT_EQ(mapped.ptr<uint16_t>(y)[3 * x], 1000 - 62);
      EXPECT_EQ(mapped.ptr<uint16_t>(y)[3 * x + 1], 1000);
    }
  }
  mqv::Mat dark = grey(4, 4, 10);
  reduce_purple_rgbdata(dark, {25, 25, 25}, false);
  EXPECT_EQ(dark.ptr<uint16_t>(1)[5], 0);  // never below 0
}

TEST(ReducePurple, OddEdgesStayAndNothingWithoutAmounts) {
  // Row 2 and column 4 have no partner to complete a 2x2 block, so they must keep 500.
  mqv::Mat odd = grey(3, 5, 500);
  reduce_purple_rgbdata(odd, {10, 10, 10}, true);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(odd.ptr<uint16_t>(y)[3 * x], (y < 2 && x < 4) ? 490 : 500) << x << "," << y;
  }
  // Both calls share one image: it must still hold 500 after gain 95, so 475 after gain 200 is a
  // single drop of 25.
  _tag_RAWImage frame;
  frame.totalGain = 95;
  frame.lLuxIndex = 600;
  mqv::Mat img = grey(4, 4, 500);
  EXPECT_EQ(get_purple_strength(frame, img, {}, false), kOk);
  EXPECT_EQ(img.ptr<uint16_t>(0)[0], 500);
  frame.totalGain = 200;
  EXPECT_EQ(get_purple_strength(frame, img, {}, true), kOk);
  EXPECT_EQ(img.ptr<uint16_t>(0)[0], 475);
}

TEST(BurstOrder, FramesByEvThenDistanceAndGroups) {
  const float evs[] = {0, -2, 0, 2};
  std::vector<RAWImageOrderItem> frames;
  for (int i = 0; i < 4; ++i) {
    RAWImageOrderItem item;
    item.image.ev = evs[i];
    item.image.lLuxIndex = i;  // marks the frame
    // The distances are 2, 1, 0, 1, so of the two frames at EV 0, frame 2 goes ahead of frame 0.
    item.index_distance = std::abs(i - 2);
    frames.push_back(item);
  }
  sort_frames_by_ev(frames);
  const int order[] = {1, 2, 0, 3};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i].image.lLuxIndex, order[i]);

  // -2.0 lies 0.1 from -1.9 and joins its group, which keeps its first member's EV, not the mean.
  // Groups come out by rising EV; members holds input positions.
  const std::vector<EvGroup> groups = group_by_ev({0.0f, -1.9f, 0.1f, 2.1f, -2.0f}, 0.25f);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_FLOAT_EQ(groups[0].ev, -1.9f);
  EXPECT_EQ(groups[0].members, (std::vector<int>{1, 4}));
  EXPECT_FLOAT_EQ(groups[1].ev, 0.0f);
  EXPECT_EQ(groups[1].count, 2);
  EXPECT_FLOAT_EQ(groups[2].ev, 2.1f);
  // With the wide limit 0.1 and 1.4 join the group of 0; -1.9 keeps its own.
  EXPECT_EQ(group_by_ev({0.0f, -1.9f, 0.1f, 1.4f}, 1.5f).size(), 2u);
}

}  // namespace
}  // namespace vorta
