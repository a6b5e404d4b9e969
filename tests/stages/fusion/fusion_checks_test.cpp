// The fusion's fatal checks: each names the expression, the entry that was called and its source.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "image/mqv/mat.h"
#include "stages/fusion/hdr_fusion.h"
#include "stages/fusion/image16_ops.h"
#include "stages/fusion/pyramid_blend.h"
#include "stages/fusion/retinex.h"

namespace vorta {
namespace {

// Each row hands one entry arguments that break one check, and EXPECT_DEATH runs the call in a
// child process, which must die with the expected text on stderr. What a row writes to out is lost
// with its child, so each row starts from an empty out and prepares its own where the call needs
// one.
TEST(FusionChecksDeathTest, NameTheirExpressionEntryAndSource) {
  // The messages print OpenCV's depth codes as numbers: 3 is CV_16S and 2 is CV_16U. So s16 meets
  // a check for depth 3, and u16, equal in size and channels, breaks it by depth alone.
  const cv::Mat s16(4, 4, CV_16SC1, cv::Scalar(1)), u16(4, 4, CV_16UC1, cv::Scalar(1));
  // Lists of one, two and three frames drive the count checks. The three entries of the last list
  // are headers over the pixels of s16, not copies.
  std::vector<cv::Mat> one = {s16.clone()}, two = {s16.clone(), s16.clone()}, three(3, s16);
  std::vector<cv::Mat> unsigned_images = {u16.clone(), u16.clone()};
  // The pointer lists repeat one image; only their lengths, 1 and 2, matter to the checks on
  // calc_mul_data16s.
  std::vector<const int16_t*> p1 = {s16.ptr<int16_t>()}, p2(2, s16.ptr<int16_t>());
  int16_t out16[16];
  cv::Mat out;
  const struct {
    const char* call;
    std::function<void()> run;
    const char* expected;
  } checks[] = {
      {"calc_diff_image16s", [&] { calc_diff_image16s(u16, s16, out); },
       "Assert occurs: src1.depth\\(\\) == 3, at calc_diff_image16s:yul/HDRFusion:[0-9]+: "},
      {"calc_add_image16s", [&] { calc_add_image16s(s16, u16, out); },
       "Assert occurs: src2.depth\\(\\) == 3, at calc_add_image16s:yul/HDRFusion:"},
      {"calc_diff_weight_image16s", [&] { calc_diff_weight_image16s(u16, s16, s16, 14, out); },
       "Assert occurs: src1.depth\\(\\) == 3, at calc_diff_weight_image16s:yul/HDRFusion:"},
      {"calc_diff_weight_add_image16s",
       [&] {
         // Gives out the size and type of the sources, so the unsigned src2 is the one argument
         // that does not fit.
         out = s16.clone();
         calc_diff_weight_add_image16s(s16, u16, s16, 14, out);
       },
       "Assert occurs: src2.depth\\(\\) == 3, at calc_diff_weight_add_image16s:yul/HDRFusion:"},
      {"calc_mul_data16s_scale", [&] { calc_mul_data16s_scale(u16, s16, s16, out, 14, 0.5f); },
       "Assert occurs: src1.depth\\(\\) == 3, at calc_mul_data16s_scale:yul/HDRFusion:"},
      {"calc_mul_image16s, lists",
       [&] {
         // Two frames against three weights: the frame count meets the minimum of two, so the
         // unequal lengths are what must stop the call.
         out = s16.clone();
         calc_mul_image16s(two, three, out, 14);
       },
       "Assert occurs: image.size\\(\\) == weightmask.size\\(\\), at calc_mul_image16s:yul/HDRFusion:"},
      {"calc_mul_image16s, one frame",
       [&] {
         // The same list serves as images and weights, so the lengths agree (1 == 1) and only the
         // minimum of two frames can fail.
         out = s16.clone();
         calc_mul_image16s(one, one, out, 14);
       },
       "Assert occurs: image.size\\(\\) >= 2, at calc_mul_image16s:yul/HDRFusion:"},
      {"calc_mul_data16s, lists", [&] { calc_mul_data16s(p2, p1, out16, 4, 4, 14); },
       "Assert occurs: imgdata.size\\(\\) == weidata.size\\(\\), at calc_mul_data16s:yul/HDRFusion:"},
      {"calc_mul_data16s, one frame", [&] { calc_mul_data16s(p1, p1, out16, 4, 4, 14); },
       "Assert occurs: imgdata.size\\(\\) >= 2, at calc_mul_data16s:yul/HDRFusion:"},
      {"Laplacianblending_lite, one frame",
       [&] { Laplacianblending_lite(one, two, out, 14, 2, 1, nullptr, false); },
       "Assert occurs: pImgArray.size\\(\\) >= 2, at Laplacianblending_lite:yul/HDRFusion:"},
      {"Laplacianblending_lite, depth",
       [&] { Laplacianblending_lite(two, unsigned_images, out, 14, 2, 1, nullptr, false); },
       "Assert occurs: pWeightmask\\[0\\].depth\\(\\) == 3, at Laplacianblending_lite:yul/HDRFusion:"},
      {"Laplacianblending_lite_2, one weight",
       [&] { Laplacianblending_lite_2(two, one, out, 14, 2, 0, nullptr); },
       "Assert occurs: pWeightmask.size\\(\\) >= 2, at Laplacianblending_lite_2:yul/HDRFusion:"},
      {"Laplacianblending_lite_2, depth",
       [&] { Laplacianblending_lite_2(unsigned_images, two, out, 14, 2, 0, nullptr); },
       "Assert occurs: pImgArray\\[0\\].depth\\(\\) == 3, at Laplacianblending_lite_2:yul/HDRFusion:"},
      {"Laplacianblending_se, one frame",
       [&] { Laplacianblending_se(one, two, out, cv::Mat(), 14, true, 1, 0, CurveShape{}, nullptr); },
       "Assert occurs: pImgArray.size\\(\\) >= 2, at Laplacianblending_se:yul/HDRFusion:"},
      {"Laplacianblending_se, 2 x 2 with a portrait mask",
       [&] {
         // Two frames satisfy the count check, so the call gets as far as the pyramid depth. A 2 x
         // 2 picture leaves too few levels for the portrait mask, and maxlevels >= 2 fails.
         std::vector<cv::Mat> tiny(2, cv::Mat(2, 2, CV_16SC1, cv::Scalar(1)));
         Laplacianblending_se(tiny, tiny, out, cv::Mat(2, 2, CV_8UC1, cv::Scalar(255)), 14, true, 1, 0,
                              CurveShape{}, nullptr);
       },
       "Assert occurs: maxlevels >= 2, at Laplacianblending_se:yul/HDRFusion:[0-9]+: "},
      {"apply_retinex",
       [&] {
         // 8-bit data is neither of the two accepted types. In the expected text, (3) | ((1 - 1)
         // << 3) is CV_16SC1 after macro expansion, and the form with 2 is CV_16UC1. The message
         // names RetinexImpl rather than apply_retinex, because the check sits in the function
         // that does the work.
         cv::Mat bytes(4, 4, CV_8UC1, cv::Scalar(1));
         apply_retinex(bytes, 0, 0, 14);
       },
       "Assert occurs: src.type\\(\\) == \\(\\(3\\) \\| \\(\\(1 - 1\\) << 3\\)\\) \\|\\| src.type\\(\\) == "
       "\\(\\(2\\) \\| \\(\\(1 - 1\\) << 3\\)\\), at RetinexImpl:yul/retinex:391: "},
      {"calc_avgLum", [&] { calc_avgLum(cv::Mat(4, 4, CV_32SC1, cv::Scalar(1))); },
       "Assert occurs: src.type\\(\\) == \\(\\(3\\) \\| \\(\\(1 - 1\\) << 3\\)\\) \\|\\| src.type\\(\\) == "
       "\\(\\(2\\) \\| \\(\\(1 - 1\\) << 3\\)\\), at calc_avgLum:yul/retinex:433: "},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.call);
    // The expected text is a regular expression searched for anywhere in the child's stderr, which
    // is why brackets and bars are escaped in the table. A call that returns instead of dying
    // fails the row as well.
    EXPECT_DEATH(c.run(), std::string("E/QB: ") + c.expected);
  }
}

// Unlike the checks in the table above, this one does not end the process: getImhist logs the
// failed check, returns, and leaves a histogram of zeros.
TEST(FusionChecks, HistogramOfAWideImageIsReportedAndEmpty) {
  mqv::Mat wide(4, 4, mqv::MQV_16UC1);
  float hist[256];
  // Starts from ones, so the zeros counted at the end must have been written by getImhist.
  std::fill_n(hist, 256, 1.0f);
  ::testing::internal::CaptureStderr();
  getImhist(wide, hist);
  // Ends the capture before the expectations run, so their own failure output reaches the real
  // stderr.
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("E/QB: Assert occurs: src.depth() == 0, at getImhist:yul/HDRFusion:"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(hist, hist + 256, 0.0f), 256);
}

// A refused image gives a status and a log entry, not a death. 4 x 4 is too small both ways, 8 x 7
// has enough rows but one column too few, and 16 x 16 is large enough but has a single channel, so
// each part of the condition is broken by some case.
TEST(FusionChecks, FastPathRefusesWhatHasNoPreviewWithItsLine) {
  const struct {
    const char* what;
    int rows, cols, type;
  } images[] = {
      {"4 x 4", 4, 4, mqv::MQV_16UC3},
      {"8 x 7", 8, 7, mqv::MQV_16UC3},
      {"one channel", 16, 16, mqv::MQV_16UC1},
  };
  for (const auto& image : images) {
    SCOPED_TRACE(image.what);
    mqv::Mat bgr(image.rows, image.cols, image.type), fullGray(image.rows, image.cols, mqv::MQV_16UC1), noMap;
    // A view onto the pixels of bgr, not a copy: filling b fills the input, and reading b after
    // the call shows whether the call changed it.
    cv::Mat b = mqv::cvView(bgr);
    b.setTo(cv::Scalar::all(700));
    std::vector<mqv::Mat> raws = {mqv::Mat(image.rows, image.cols, mqv::MQV_16SC1)};
    effect_param effect{};
    // A run that succeeds sets this field to -1, so 220 surviving the call shows that the refusal
    // came first.
    effect.sky_protect_level = 220;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Single_BGR_hdrplus(FastFrame{-2.0f, 100}, raws, bgr, fullGray, effect, nullptr, noMap, {}),
              kInvalidArgument);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("E/QB: Assert occurs: bgr.channels() == 3 && bgr.rows >= 8 && bgr.cols >= 8, at "
                        "Single_BGR_hdrplus:yul/HDRFusion:"),
              std::string::npos)
        << text;
    // Left as it was: no sample converted, the effect record untouched.
    EXPECT_EQ(cv::countNonZero(b.reshape(1) != 700), 0);
    EXPECT_EQ(effect.sky_protect_level, 220);
  }
}

}  // namespace
}  // namespace vorta
