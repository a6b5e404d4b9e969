/*
 * Checks the colour conversion, the blue mask and the flow distance count on tiny hand-made
 * pictures whose results can be worked out on paper. The first two tests paint a whole picture in
 * one colour and read back a single pixel; the third writes a few displacements into a flow of
 * zeros and counts those over a threshold.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "stages/ghosts/awb_adjust_mask.h"
#include "stages/ghosts/flow_distance.h"

namespace vorta {
namespace {

mqv::Mat uniform_bgr(int rows, int cols, uint8_t b, uint8_t g, uint8_t r) {
  mqv::Mat m(rows, cols, mqv::MQV_8UC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      uint8_t* p = m.ptr<uint8_t>(y) + 3 * x;
      p[0] = b, p[1] = g, p[2] = r;
    }
  }
  return m;
}

TEST(Rgb2Hsv, WorkedColours) {
  // Hue is in half degrees: (40, 200, 120) gives 60 + 30 x (40 - 120) / 160 = 45 and saturation
  // 255 x 160 / 200 = 204. The near-black (3, 2, 1) keeps its hue of 105 but must report
  // saturation 0.
  for (const auto& [b, g, r, h, s, v] :
       {std::tuple{0, 0, 255, 0, 255, 255}, std::tuple{255, 0, 0, 120, 255, 255},
        std::tuple{255, 0, 255, 150, 255, 255}, std::tuple{100, 100, 100, 0, 0, 100},
        std::tuple{3, 2, 1, 105, 0, 3}, std::tuple{0, 255, 0, 60, 255, 255},
        std::tuple{40, 200, 120, 45, 204, 200}}) {
    const mqv::Mat bgr = uniform_bgr(2, 3, b, g, r);
    mqv::Mat hsv(2, 3, mqv::MQV_8UC3);
    rgb2hsv(bgr, hsv);
    const uint8_t* p = hsv.ptr<uint8_t>(1) + 3;
    EXPECT_EQ(std::make_tuple(int{p[0]}, int{p[1]}, int{p[2]}), std::make_tuple(h, s, v))
        << b << " " << g << " " << r;
  }
}

TEST(AwbAdjustMask, MarksBrightBlueThatIsNotOverSaturated) {
  // On a uniform picture the 3 x 3 mean keeps the value.
  for (const auto& [b, g, r, y, expected] :
       {std::tuple{255, 0, 0, 100, 0},          // fully saturated blue is cut
        std::tuple{255, 105, 105, 100, 255},    // saturation 150
        std::tuple{120, 120, 120, 120, 0},      // gray
        std::tuple{255, 105, 105, 4, 0},        // too dark
        std::tuple{60, 90, 90, 100, 0},         // yellowish
        std::tuple{200, 150, 150, 40, 225}}) {  // saturation 63, gray 40: (36 x 100) >> 4
    const mqv::Mat bgr = uniform_bgr(6, 7, b, g, r);
    mqv::Mat gray(6, 7, mqv::MQV_8UC1);
    // Gray is set apart from the colour, so the same blue can be tried at 100 and at 4.
    gray.setTo(y);
    mqv::Mat mask;
    calc_awb_adjust_mask(bgr, gray, mask);
    ASSERT_EQ(mask.type(), mqv::MQV_8UC1);
    EXPECT_EQ(mask.ptr<uint8_t>(3)[3], expected) << b << " " << g << " " << r << " " << y;
  }
}

TEST(FlowDistanceCount, CountsStrictlyLargerMoves) {
  mqv::Mat ux(10, 100, mqv::MQV_32FC1), uy(10, 100, mqv::MQV_32FC1);
  ux.setTo(0);
  uy.setTo(0);
  ux.ptr<float>(0)[0] = 5.0f;  // exactly 5 % of the width: not counted at 95
  ux.ptr<float>(1)[0] = -5.5f;
  uy.ptr<float>(2)[0] = 0.75f;  // above 5 % of 10 rows (0 in integers)
  ux.ptr<float>(3)[0] = 0.25f;
  EXPECT_EQ(calc_dist_count(ux, uy, mqv::Mat(), 95), 2);
  EXPECT_EQ(calc_dist_count(ux, uy, mqv::Mat(), 100), 4);  // any move counts
  mqv::Mat mask(10, 100, mqv::MQV_8UC1);
  mask.setTo(0);
  // A mask value of 1 is enough to select a pixel; only the -5.5 move lies under it.
  mask.ptr<uint8_t>(1)[0] = 1;
  EXPECT_EQ(calc_dist_count(ux, uy, mask, 95), 1);
}

}  // namespace
}  // namespace vorta
