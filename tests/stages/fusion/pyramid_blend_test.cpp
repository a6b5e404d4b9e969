/*
 * Tests the pyramid blends, the halo map and the level adjustment against worked numbers and two
 * reference blends built here on OpenCV's pyramids. referenceBlend works in doubles, so tests that
 * use it allow a margin for integer rounding, while referenceSeBlend repeats the integer steps and
 * has to agree in each pixel. The weights of each test image set add to 16383 per pixel, which
 * stands for 1. Flat images serve where one exact value is wanted, since their bands are zero and
 * the top level alone decides the result.
 */
#include "stages/fusion/pyramid_blend.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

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
      // The coarsest level has no smaller one to subtract and stays a plain smoothed image, which
      // carries the overall brightness that the bands lack.
      if (l + 1 < levels) {
        cv::Mat up;
        // The explicit size matters for odd levels: a level 27 wide shrinks to 14, and plain
        // doubling would give 28.
        cv::pyrUp(p[j][l + 1], up, band.size(), cv::BORDER_REFLECT_101);
        band -= up;
      }
      fused[l] += band.mul(w[j][l]);
    }
  }
  // Runs from coarse to fine, because fused[l + 1] must already be a finished image and not a band
  // when it is enlarged.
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
      // With base 8000 this gives 8000 * 16383 / 16000 = 8191 and the bright frame gets the other
      // 8192. Taking the remainder keeps the sum at exactly 16383 whatever the division drops.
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

// Complements maxAbsDiff: a uniform error of 10 would pass the peak limit of 16 but fail the mean
// limit of 6.
double meanAbsDiff(const cv::Mat& a16, const cv::Mat& ref) {
  cv::Mat a;
  a16.convertTo(a, CV_64F);
  return cv::mean(cv::abs(a - ref))[0];
}

// Odd sides round up when halved, so 5 goes 5, 3, 2, 1 and counts four levels. 2000 takes eleven
// halvings to reach 1, which makes twelve.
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
  // Both images are flat, so the sampled pixel shows what the top level holds. Image 1 has weight
  // 0, so 3000 can only appear when the top level is taken from it instead of from the weighted
  // sum.
  auto run = [&](int levels, bool refTop) {
    std::vector<cv::Mat> images = {cv::Mat(size, CV_16SC1, cv::Scalar(1000)),
                                   cv::Mat(size, CV_16SC1, cv::Scalar(3000))};
    std::vector<cv::Mat> weights = {cv::Mat(size, CV_16SC1, cv::Scalar(16383)),
                                    cv::Mat(size, CV_16SC1, cv::Scalar(0))};
    cv::Mat out;
    Laplacianblending_lite(images, weights, out, 14, levels, 1, nullptr, refTop);
    return static_cast<int>(out.at<int16_t>(6, 9));
  };
  // Levels -1 and 0 both mean full depth, where 20 x 13 shrinks to a single pixel.
  EXPECT_EQ(run(-1, true), 3000);
  EXPECT_EQ(run(0, true), 3000);
  // One top pixel is a tail pixel of the weighted sum, which rounds; twenty are not.
  EXPECT_EQ(run(-1, false), 1000);
  // Three levels stop at 5 x 4 pixels, so the flag has no effect, and 1000 * 16383 >> 14 drops the
  // fraction of 999.94.
  EXPECT_EQ(run(3, true), 999);
}

TEST(LiteBlend2, PullsTowardsTheReference) {
  const cv::Size size(64, 48);
  std::vector<cv::Mat> images = {cv::Mat(size, CV_16SC1, cv::Scalar(1000)),
                                 cv::Mat(size, CV_16SC1, cv::Scalar(3000))};
  std::vector<cv::Mat> weights = {cv::Mat(size, CV_16SC1, cv::Scalar(16383)),
                                  cv::Mat(size, CV_16SC1, cv::Scalar(0))};
  cv::Mat out;
  // The weighted sum is 999 and the reference holds 1000, so a halfway mix stays within one code
  // of 999. A pull towards the other image would land near 2000.
  Laplacianblending_lite_2(images, weights, out, 14, 4, 0, nullptr);
  // Level 2 and up move halfway to the reference, which is the blended image itself here.
  EXPECT_NEAR(out.at<int16_t>(20, 30), 999, 1);
}

TEST(SeBlend, SmallOddSizeMatchesDoublePrecisionBlend) {
  // Level 2 of 17 x 23 has 5 x 6 pixels, too few for the level adjustment.
  std::vector<cv::Mat> images, weights;
  makeBracket(cv::Size(23, 17), images, weights);
  // The blend below gets an empty mask and goes to full depth, six levels for a side of 23, so the
  // reference needs the same count.
  const cv::Mat ref = referenceBlend(images, weights, fusion::fullPyramidDepth(23));
  CurveShape effect;
  cv::Mat out;
  Laplacianblending_se(images, weights, out, cv::Mat(), 14, true, 2, 0, effect, nullptr);
  EXPECT_LE(maxAbsDiff(out, ref), 16.0);
  EXPECT_LE(meanAbsDiff(out, ref), 6.0);
}

TEST(SeBlend, AdjustedLevelsStayWithinAPercent) {
  std::vector<cv::Mat> images, weights;
  // Level 2 has 16 x 12 = 192 pixels, above the 100 that the adjustment needs, and level 3 has
  // only 8 x 6 = 48, so one level is adjusted.
  makeBracket(cv::Size(61, 45), images, weights);
  const cv::Mat ref = referenceBlend(images, weights, fusion::fullPyramidDepth(61));
  CurveShape effect;
  cv::Mat out;
  Laplacianblending_se(images, weights, out, cv::Mat(), 14, true, 2, 0, effect, nullptr);
  cv::Mat o;
  out.convertTo(o, CV_64F);
  // Each adjusted level scales by about 255/256 on top of the floor bias.
  cv::Mat excess = cv::abs(o - ref) - (ref * 0.01 + 16.0);
  // A pixel within its allowance has a negative excess, so even the largest must stay below zero.
  // At a value of 10000 the allowance is 100 + 16 = 116 codes.
  double mx = 0;
  cv::minMaxLoc(excess, nullptr, &mx);
  EXPECT_LT(mx, 0.0);
}

// Only the centre of a 3 x 3 image has neighbours on all four sides. Its gradients are 100 in the
// image and 5000 in the weight, and (100 + 5000) >> 3 = 637 keeps its low eight bits: 637 - 512 =
// 125.
TEST(HaloRegion, WorkedGradients) {
  cv::Mat image(3, 3, CV_16SC1, cv::Scalar(0)), weight(3, 3, CV_16SC1, cv::Scalar(0)), halo;
  image.at<int16_t>(1, 2) = 100;
  weight.at<int16_t>(2, 1) = 5000;
  calc_black_halo_region(weight, image, halo, 14);
  EXPECT_EQ(halo.at<uint8_t>(1, 1), 125);
  EXPECT_EQ(cv::countNonZero(halo), 1);
  // Both gradients now exceed 960, which selects 255 directly. The sum rule would give 2000 >> 3 =
  // 250.
  image.at<int16_t>(1, 2) = 1000;
  weight.at<int16_t>(2, 1) = 1000;
  calc_black_halo_region(weight, image, halo, 14);
  EXPECT_EQ(halo.at<uint8_t>(1, 1), 255);
}

// Table entries of 1 give the gain result a weight of 255, but the sum is divided by 256: (255 *
// 16383 + 128) >> 8 = 16319.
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

// Exponent 1 gives 0.02479 * 16383 = 406.19 and 0.5 gives 0.15746 * 16383 = 2579.65. At 0.25 the
// power is 0.397, so the cap of 0.2 decides.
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

// The exposure fusion written out in its integer steps: OpenCV's pyramids, the 16-bit band and
// product rules, the halo map, the level adjustment and the compounding detail scale.
cv::Mat referenceSeBlend(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& weights,
                         bool portrait, CurveShape curve) {
  constexpr int bits = 14, maxv = 16383;
  const auto sat16 = [](int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); };
  const int n = static_cast<int>(images.size());
  // Counts the levels down to one pixel, with odd sides rounded up: 160, 80, 40, 20, 10, 5, 3, 2,
  // 1 makes nine. Portrait mode stops one level earlier.
  int full = 1;
  for (int L = std::max(images[0].rows, images[0].cols); L >= 2;) {
    ++full;
    if (L <= 2) break;
    L = (L + 1) / 2;
  }
  const int levels = full - (portrait ? 1 : 0);
  std::vector<std::vector<cv::Mat>> P(n), W(n);
  for (int j = 0; j < n; ++j) {
    cv::buildPyramid(images[j], P[j], levels - 1, cv::BORDER_REFLECT_101);
    cv::buildPyramid(weights[j], W[j], levels - 1, cv::BORDER_REFLECT_101);
  }
  std::vector<cv::Mat> F(levels);
  for (int l = 0; l + 1 < levels; ++l) {
    F[l] = cv::Mat::zeros(P[0][l].size(), CV_16SC1);
    for (int j = 0; j < n; ++j) {
      cv::Mat U;
      cv::pyrUp(P[j][l + 1], U, P[j][l].size(), cv::BORDER_REFLECT_101);
      for (int y = 0; y < U.rows; ++y)
        for (int x = 0; x < U.cols; ++x) {
          const int d = sat16(P[j][l].at<int16_t>(y, x) - U.at<int16_t>(y, x));
          // The shift rounds towards minus infinity, so a band value of -1 gives -1 for any weight
          // from 1 to 16383, where a division would give 0.
          const int16_t term = sat16((d * W[j][l].at<int16_t>(y, x)) >> bits);
          int16_t& f = F[l].at<int16_t>(y, x);
          // Saturating after each addition can make the result depend on the order of the images,
          // so they are added by index.
          f = j == 0 ? term : sat16(f + term);
        }
    }
  }
  const int s = 2;  // level option 2
  std::vector<cv::Mat> H(levels);
  {
    // The map comes from the second to last image, so at least two are needed. It starts one level
    // finer than the last adjusted level, because that is the finest band the scaling below
    // touches.
    const cv::Mat& w = W[n - 2][s - 1];
    const cv::Mat& p = P[n - 2][s - 1];
    H[s - 1] = cv::Mat::zeros(p.size(), CV_8UC1);
    for (int r = 1; r + 1 < p.rows; ++r)
      for (int x = 1; x + 1 < p.cols; ++x) {
        const auto grad = [&](const cv::Mat& m) {
          return std::max(std::abs(m.at<int16_t>(r, x + 1) - m.at<int16_t>(r, x - 1)),
                          std::abs(m.at<int16_t>(r + 1, x) - m.at<int16_t>(r - 1, x)));
        };
        const int gi = grad(p), gw = grad(w);
        H[s - 1].at<uint8_t>(r, x) = gi > 960 && gw > 960 ? 255 : static_cast<uint8_t>((gi + gw) >> 3);
      }
    // The 5 x 5 average spreads edges into their surroundings, including the outer rows and
    // columns that the gradient loop leaves at zero.
    cv::boxFilter(H[s - 1], H[s - 1], CV_8U, cv::Size(5, 5), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    for (int l = s; l < levels; ++l) cv::pyrDown(H[l - 1], H[l]);
  }
  // The top level: saturated in groups of four, the last pixels rounded and stored as they come.
  const int top = levels - 1;
  cv::Mat G = cv::Mat(P[0][top].size(), CV_16SC1);
  // For a 160 x 120 image the top has one pixel, or two in portrait mode, so grouped is 0 and the
  // rounding branch handles all of it.
  const int total = static_cast<int>(G.total()), grouped = total / 4 * 4;
  for (int i = 0; i < total; ++i) {
    int32_t sum = 0;
    for (int j = 0; j < n; ++j) sum += P[j][top].at<int16_t>(i) * W[j][top].at<int16_t>(i);
    G.at<int16_t>(i) =
        i < grouped ? sat16(sum >> bits) : static_cast<int16_t>((sum + (1 << (bits - 1))) >> bits);
  }
  float table[256];
  // Below the pivot an entry is exp(-(i - pivot)^2 / 8192). With pivot 176, entry 112 is exp(-0.5)
  // = 0.607, which later becomes 154 of 255.
  const int pivot = portrait ? 224 : 176;
  for (int i = 0; i < 256; ++i) {
    const float d = static_cast<float>(i - pivot) / static_cast<float>(64.0 * std::sqrt(2.0));
    table[i] = i < pivot ? std::exp(-(d * d)) : 1.0f;
  }
  // Collects the gains of all adjusted levels and is never reset: two gains of 0.95 take it from
  // 16383 to 15563 and then to 14784.
  int32_t D = maxv;
  for (int l = levels - 2; l >= 0; --l) {
    cv::Mat up;
    cv::pyrUp(G, up, F[l].size(), cv::BORDER_REFLECT_101);
    cv::Mat g(F[l].size(), CV_16SC1);
    for (int i = 0; i < static_cast<int>(g.total()); ++i)
      g.at<int16_t>(i) = sat16(F[l].at<int16_t>(i) + up.at<int16_t>(i));
    // At 160 x 120 this holds for level 3 with 300 pixels and level 2 with 1200, while level 4 has
    // only 80.
    if (l >= s && g.total() > 100) {
      // calc_axb_coef, then the coefficients and the blend of the offset and the gain.
      const float fmax = static_cast<float>(maxv);
      int64_t negatives = 0, count = 0;
      double excess = 0;
      for (int i = 0; i < static_cast<int>(g.total()); ++i) {
        const int v = g.at<int16_t>(i);
        negatives += v < 0;
        if (static_cast<float>(v) > fmax * 0.9f) excess += static_cast<float>(v) - fmax * 0.9f, ++count;
      }
      const float negFrac = static_cast<float>(negatives) / static_cast<float>(g.total());
      // The 0.01 keeps the division defined when no sample lies above 0.9 of full scale, and the
      // ratio is then 0.
      const float excessRatio =
          static_cast<float>(excess / (static_cast<double>(fmax * 1.33f * static_cast<float>(count)) + 0.01));
      // A negative curve_shadow can pull the share below zero, where the fractional powers would
      // give NaN, hence the floor at 0.
      const float base =
          std::max(std::min(negFrac, 0.05f) + static_cast<float>(curve.curve_shadow) * 0.001f, 0.0f);
      const float hi =
          std::max(std::min(excessRatio, 0.05f) - static_cast<float>(curve.curve_highlight) * 0.001f, 0.0f);
      // With neutral curve settings both shares stop at 0.05, so the gain goes no lower than about
      // 1 - 0.091 - 0.067 = 0.84.
      const float fa = 1.0f - std::pow(base, 0.8f) - std::pow(hi, 0.9f);
      const float fb = std::min(std::pow(base, curve.fb_gamma), 0.2f) * fmax;
      const int32_t faQ = static_cast<int32_t>(std::trunc(static_cast<double>(fa * 4096.0f) + 0.5));
      const int32_t fbQ = static_cast<int32_t>(std::trunc(static_cast<double>(fb * 4096.0f) + 0.5));
      for (int i = 0; i < static_cast<int>(g.total()); ++i) {
        const int v = g.at<int16_t>(i);
        // x0 only adds the offset, while x1 also applies the gain. The top eight bits of x0 choose
        // the mix, so dark samples mostly keep x0 and samples from the pivot up take x1. The clamp
        // also keeps the table index within 0 to 255.
        const int x0 = std::clamp(static_cast<int>(fb + static_cast<float>(v)), 0, maxv);
        const int32_t t = faQ * v + fbQ;
        const int x1 = t < 0 ? 0 : std::min(t >> 12, maxv);
        const int a = static_cast<int>(table[x0 >> (bits - 8)] * 255.0f);
        g.at<int16_t>(i) = static_cast<int16_t>(((255 - a) * x0 + a * x1 + 128) >> 8);
      }
      D = static_cast<int32_t>(fa * static_cast<float>(D));
      // The next finer band is scaled before the loop reaches it, and only where the halo map is
      // 17 or more, so areas with weak gradients keep their detail.
      for (int i = 0; i < static_cast<int>(F[l - 1].total()); ++i)
        if (H[l - 1].at<uint8_t>(i) >= 17)
          F[l - 1].at<int16_t>(i) = static_cast<int16_t>((F[l - 1].at<int16_t>(i) * D) >> bits);
    }
    // Clipping here means that negatives counted at the next level come from that level's band
    // alone.
    for (int i = 0; i < static_cast<int>(g.total()); ++i)
      g.at<int16_t>(i) = std::clamp<int16_t>(g.at<int16_t>(i), 0, maxv);
    G = g;
  }
  return G;
}

TEST(SeBlend, EveryStepFollowsItsIntegerRulesBitForBit) {
  // Three exposures of a scene with dark shadows, clipped highlights and sharp edges.
  const cv::Size size(160, 120);
  std::vector<cv::Mat> images(3), weights(3);
  uint32_t seed = 99;
  for (int j = 0; j < 3; ++j) images[j].create(size, CV_16SC1), weights[j].create(size, CV_16SC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 24) - 128;
      const int scene = (x / 20 + y / 15) % 2 ? 900 + 40 * x : 300 + 25 * y;
      // w0 stays below 8192 and w1 below 5462, so the third weight, the remainder, is positive.
      int w0 = std::clamp(16383 - scene, 0, 16383) / 2, w1 = (x * 16383 / size.width) / 3;
      // Each frame doubles the one before: a scene value of 1000 becomes 500, 1000 and 2000. The
      // -200 pushes the darkest samples below zero, which gives the shadow count something to
      // find.
      for (int j = 0; j < 3; ++j)
        images[j].at<int16_t>(y, x) =
            static_cast<int16_t>(std::clamp((scene << j) / 2 + noise - 200, -300, 16383));
      // The block holds 15400 to 15910, above 0.9 * 16383 = 14744.7, so it feeds the highlight
      // share.
      if (x >= 100 && x < 140 && y >= 60 && y < 90)  // a highlight clipped in every exposure
        for (int j = 0; j < 3; ++j)
          images[j].at<int16_t>(y, x) = static_cast<int16_t>(15400 + 2 * (noise + 128));
      weights[0].at<int16_t>(y, x) = static_cast<int16_t>(w0);
      weights[1].at<int16_t>(y, x) = static_cast<int16_t>(w1);
      weights[2].at<int16_t>(y, x) = static_cast<int16_t>(16383 - w0 - w1);
    }
  struct Case {
    bool portrait;
    CurveShape curve;
  };
  for (const Case c : {Case{false, {}}, Case{true, {20, -10, 0.5f}}, Case{false, {-30, 40, 1.5f}}}) {
    std::vector<cv::Mat> im, wt;
    // Each case works on its own copies, so nothing written into the inputs can reach the next
    // case.
    for (int j = 0; j < 3; ++j) im.push_back(images[j].clone()), wt.push_back(weights[j].clone());
    const cv::Mat expected = referenceSeBlend(im, wt, c.portrait, c.curve);
    const cv::Mat mask = c.portrait ? cv::Mat(size, CV_8UC1, cv::Scalar(255)) : cv::Mat();
    cv::Mat out;
    Laplacianblending_se(im, wt, out, mask, 14, true, 2, 0, c.curve, nullptr);
    EXPECT_EQ(cv::countNonZero(out != expected), 0)
        << "portrait " << c.portrait << " shadow " << c.curve.curve_shadow << " fb_gamma "
        << c.curve.fb_gamma;
  }
}

}  // namespace
}  // namespace vorta
