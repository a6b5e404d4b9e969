#include "stages/fusion/pyramid_blend.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace vorta {
namespace {

// Laplacian pyramid blend in double precision with weights normalised to 1.
cv::Mat referenceBlend(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& weights, int levels) {
  const int n = static_cast<int>(images.size());
  std::vector<std::vector<cv::Mat>> p(n), w(n);
  for (int j = 0; j < n; ++j) {
    cv::Mat img, wt;
    images[j].convertTo(img, CV_64F);
    weights[j].convertTo(wt, CV_64F, 1.0 / 16383);
    cv::buildPyramid(img, p[j], levels - 1, cv::BORDER_REFLECT_101);
    cv::buildPyramid(wt, w[j], levels - 1, cv::BORDER_REFLECT_101);
  }
  std::vector<cv::Mat> fused(levels);
  for (int l = 0; l < levels; ++l) {
    fused[l] = cv::Mat::zeros(p[0][l].size(), CV_64F);
    for (int j = 0; j < n; ++j) {
      cv::Mat band = p[j][l].clone();
      if (l + 1 < levels) {
        cv::Mat up;
        cv::pyrUp(p[j][l + 1], up, band.size(), cv::BORDER_REFLECT_101);
        band -= up;
      }
      fused[l] += band.mul(w[j][l]);
    }
  }
  for (int l = levels - 2; l >= 0; --l) {
    cv::Mat up;
    cv::pyrUp(fused[l + 1], up, fused[l].size(), cv::BORDER_REFLECT_101);
    fused[l] += up;
  }
  return fused[0];
}

// A dark and a bright exposure of one smooth scene with a sharp edge, and weights that favour the dark
// frame in the bright half.
void makeBracket(cv::Size size, std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights) {
  cv::Mat dark(size, CV_16SC1), bright(size, CV_16SC1), w0(size, CV_16SC1), w1(size, CV_16SC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const int base = 1500 + 90 * x + 40 * y + (x > size.width / 2 ? 3000 : 0);
      dark.at<int16_t>(y, x) = static_cast<int16_t>(std::min(base / 2, 16383));
      bright.at<int16_t>(y, x) = static_cast<int16_t>(std::min(base, 16383));
      const int wd = std::clamp(base * 16383 / 16000, 0, 16383);
      w0.at<int16_t>(y, x) = static_cast<int16_t>(wd);
      w1.at<int16_t>(y, x) = static_cast<int16_t>(16383 - wd);
    }
  images = {dark, bright};
  weights = {w0, w1};
}

double maxAbsDiff(const cv::Mat& a16, const cv::Mat& ref) {
  cv::Mat a;
  a16.convertTo(a, CV_64F);
  double mx = 0;
  cv::minMaxLoc(cv::abs(a - ref), nullptr, &mx);
  return mx;
}

double meanAbsDiff(const cv::Mat& a16, const cv::Mat& ref) {
  cv::Mat a;
  a16.convertTo(a, CV_64F);
  return cv::mean(cv::abs(a - ref))[0];
}

TEST(PyramidDepth, CountsHalvingsOfTheLongerSide) {
  const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {2000, 12}};
  for (auto [side, depth] : cases) EXPECT_EQ(fusion::fullPyramidDepth(side), depth) << side;
}

TEST(LiteBlend, OddSizeStaysNearDoublePrecisionBlend) {
  for (cv::Size size : {cv::Size(53, 37), cv::Size(31, 64)}) {
    std::vector<cv::Mat> images, weights;
    makeBracket(size, images, weights);
    const cv::Mat ref = referenceBlend(images, weights, 5);
    cv::Mat out;
    Laplacianblending_lite(images, weights, out, 14, 5, 1, nullptr, false);
    // Every band term is shifted toward minus infinity, so the blend sits a few codes low.
    EXPECT_LE(maxAbsDiff(out, ref), 16.0) << size;
    EXPECT_LE(meanAbsDiff(out, ref), 6.0) << size;
  }
}

TEST(LiteBlend, ReferenceTopOnlyAtFullDepth) {
  const cv::Size size(20, 13);  // full depth 6
  auto run = [&](int levels, bool refTop) {
    std::vector<cv::Mat> images = {cv::Mat(size, CV_16SC1, cv::Scalar(1000)),
                                   cv::Mat(size, CV_16SC1, cv::Scalar(3000))};
    std::vector<cv::Mat> weights = {cv::Mat(size, CV_16SC1, cv::Scalar(16383)),
                                    cv::Mat(size, CV_16SC1, cv::Scalar(0))};
    cv::Mat out;
    Laplacianblending_lite(images, weights, out, 14, levels, 1, nullptr, refTop);
    return static_cast<int>(out.at<int16_t>(6, 9));
  };
  EXPECT_EQ(run(-1, true), 3000);
  EXPECT_EQ(run(0, true), 3000);
  // One top pixel is a tail pixel of the weighted sum, which rounds; twenty are not.
  EXPECT_EQ(run(-1, false), 1000);
  EXPECT_EQ(run(3, true), 999);
}

TEST(LiteBlend2, PullsTowardsTheReference) {
  const cv::Size size(64, 48);
  std::vector<cv::Mat> images = {cv::Mat(size, CV_16SC1, cv::Scalar(1000)),
                                 cv::Mat(size, CV_16SC1, cv::Scalar(3000))};
  std::vector<cv::Mat> weights = {cv::Mat(size, CV_16SC1, cv::Scalar(16383)),
                                  cv::Mat(size, CV_16SC1, cv::Scalar(0))};
  cv::Mat out;
  Laplacianblending_lite_2(images, weights, out, 14, 4, 0, nullptr);
  // Level 2 and up move halfway to the reference, which is the blended image itself here.
  EXPECT_NEAR(out.at<int16_t>(20, 30), 999, 1);
}

TEST(SeBlend, SmallOddSizeMatchesDoublePrecisionBlend) {
  // Level 2 of 17 x 23 has 5 x 6 pixels, too few for the level adjustment.
  std::vector<cv::Mat> images, weights;
  makeBracket(cv::Size(23, 17), images, weights);
  const cv::Mat ref = referenceBlend(images, weights, fusion::fullPyramidDepth(23));
  CurveShape effect;
  cv::Mat out;
  Laplacianblending_se(images, weights, out, cv::Mat(), 14, true, 2, 0, effect, nullptr);
  EXPECT_LE(maxAbsDiff(out, ref), 16.0);
  EXPECT_LE(meanAbsDiff(out, ref), 6.0);
}

TEST(SeBlend, AdjustedLevelsStayWithinAPercent) {
  std::vector<cv::Mat> images, weights;
  makeBracket(cv::Size(61, 45), images, weights);
  const cv::Mat ref = referenceBlend(images, weights, fusion::fullPyramidDepth(61));
  CurveShape effect;
  cv::Mat out;
  Laplacianblending_se(images, weights, out, cv::Mat(), 14, true, 2, 0, effect, nullptr);
  cv::Mat o;
  out.convertTo(o, CV_64F);
  // Each adjusted level scales by about 255/256 on top of the floor bias.
  cv::Mat excess = cv::abs(o - ref) - (ref * 0.01 + 16.0);
  double mx = 0;
  cv::minMaxLoc(excess, nullptr, &mx);
  EXPECT_LT(mx, 0.0);
}

TEST(HaloRegion, WorkedGradients) {
  cv::Mat image(3, 3, CV_16SC1, cv::Scalar(0)), weight(3, 3, CV_16SC1, cv::Scalar(0)), halo;
  image.at<int16_t>(1, 2) = 100;
  weight.at<int16_t>(2, 1) = 5000;
  calc_black_halo_region(weight, image, halo, 14);
  EXPECT_EQ(halo.at<uint8_t>(1, 1), 125);
  EXPECT_EQ(cv::countNonZero(halo), 1);
  image.at<int16_t>(1, 2) = 1000;
  weight.at<int16_t>(2, 1) = 1000;
  calc_black_halo_region(weight, image, halo, 14);
  EXPECT_EQ(halo.at<uint8_t>(1, 1), 255);
}

TEST(LevelAdjust, NeutralCoefficientsScaleBy255Over256) {
  CurveShape effect;
  effect.curve_highlight = 1000;  // cancels the clipped share
  cv::Mat level(11, 11, CV_16SC1, cv::Scalar(16383));
  std::vector<float> table(256, 1.0f);
  float fa = 0, fb = 0;
  axb_adjustFusion_face(level, 14, 3, 5, fa, fb, effect, table.data());
  EXPECT_EQ(fa, 1.0f);
  EXPECT_EQ(fb, 0.0f);
  EXPECT_EQ(level.at<int16_t>(5, 5), 16319);
}

TEST(LevelAdjust, ShadowOffsetFollowsItsExponent) {
  // 3 of 121 samples below zero: base = 3/121, fb = min(base^fb_gamma, 0.2) x 16383.
  struct Case {
    float gamma;
    float fb;
  };
  for (const Case c : {Case{1.0f, 406.190f}, Case{0.5f, 2579.653f}, Case{0.25f, 3276.600f}}) {
    CurveShape effect;
    effect.curve_highlight = 1000;  // no highlight pull-back
    effect.fb_gamma = c.gamma;
    cv::Mat level(11, 11, CV_16SC1, cv::Scalar(4000));
    for (int i = 0; i < 3; ++i) level.at<int16_t>(0, i) = -100;
    std::vector<float> table(256, 1.0f);
    float fa = 0, fb = 0;
    axb_adjustFusion_face(level, 14, 3, 5, fa, fb, effect, table.data());
    EXPECT_NEAR(fb, c.fb, 0.01f) << "fb_gamma " << c.gamma;
  }
}

}  // namespace
}  // namespace vorta
