// The image operations' fatal checks: each ends the process with its one log line.

#include <gtest/gtest.h>

#include "image/imgproc/bgr_max.h"
#include "image/imgproc/clahe.h"
#include "image/imgproc/dis_flow.h"
#include "image/imgproc/warp.h"

namespace vorta::mqv {
namespace {

TEST(ImageOperationChecks, BadArgumentsAreFatal) {
  Mat gray(11, 11, MQV_8UC1), ux, uy;
  gray.setTo(0);
  // Both sides are one short of 12. EXPECT_DEATH runs its statement in a child process, so the
  // test goes on afterwards.
  EXPECT_DEATH(DISOpticalFlow::create(1)->calc(gray, gray, gray, gray, ux, uy),
               "Error occurs \\(Incorrect size of input array\\).*The input image must have either width or "
               "height >= 12");
  Mat wide(12, 12, MQV_8UC1);
  wide.setTo(0);
  // Runs in the test process itself, so a check that fired here would end the whole test program.
  DISOpticalFlow::create(1)->calc(wide, wide, wide, wide, ux, uy);  // the smallest image that passes

  Mat bgr16(4, 4, MQV_16UC3), out;
  // The pattern holds the type macro in expanded form: 0 | ((3 - 1) << 3) is 16, three 8-bit
  // channels.
  EXPECT_DEATH(cvtColorBGR2Max(bgr16, out),
               "Assert occurs: src.type\\(\\) == \\(\\(0\\) \\| \\(\\(3 - 1\\) << 3\\)\\)");
  Mat f32(8, 8, MQV_32FC1);
  EXPECT_DEATH(createCLAHE(Size(2, 2), 8, ResidualMode::UP_RESIDUAL, 2.0)->apply(f32, out),
               "Assert occurs: src.type\\(\\)");
  // The factory gets a valid mode, so the failure has to come from the setter.
  EXPECT_DEATH(
      createCLAHE(Size(2, 2), 8, ResidualMode::UP_RESIDUAL, 2.0)->setAddResMode(static_cast<ResidualMode>(3)),
      "Assert occurs: addResMode == ");
  Mat maps(8, 8, MQV_32FC1);
  EXPECT_DEATH(warpBilinear(f32, out, maps, maps), "Assert occurs: src.type\\(\\) == \\(\\(0\\)");
}

}  // namespace
}  // namespace vorta::mqv
