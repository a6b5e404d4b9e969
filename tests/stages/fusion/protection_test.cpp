/*
 * Tests the gray adjustments and the dark, sky, face, halo and reference protection steps of the
 * fusion stage. Simple tests run a step on flat planes and check a level or a direction. The exact
 * ones compare it bit for bit with plain pixel loops, many of them in protection_reference, which
 * call the same blend, guided filter and curve helpers. Those comparisons therefore pin weights,
 * rounding and order of steps, not the helpers' own arithmetic. Most steps work in place on 14-bit
 * samples held in 16-bit planes, so a test clones its input before the call.
 */
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "image/imgproc/tone_curve.h"
#include "image/mqv/cv_view.h"
#include "stages/fusion/clahe_in_place.h"
#include "stages/fusion/face_protect.h"
#include "stages/fusion/gray_adjust.h"
#include "stages/fusion/guided_filter.h"
#include "stages/fusion/hdr_fusion.h"
#include "stages/fusion/pyramid_blend.h"
#include "stages/fusion/region_protect.h"
#include "stages/raw/gaussian_q10.h"

namespace vorta {
namespace {

cv::Mat plane(cv::Size size, int value) { return cv::Mat(size, CV_16SC1, cv::Scalar(value)); }

// Two separate allocations. A vector built as (2, plane) would hold two headers over one buffer,
// and writing one weight would overwrite the other.
std::vector<cv::Mat> weightPair(cv::Size size) { return {plane(size, 0), plane(size, 0)}; }

int at(const cv::Mat& m, int y, int x) { return m.at<int16_t>(y, x); }

TEST(GrayAdjust, ClampInvertAndScale) {
  const cv::Size size(9, 7);
  cv::Mat img = plane(size, 9000);
  img.at<int16_t>(0, 0) = -5;
  lum_clamp(img, {plane(size, 4000)});  // one plane clamps to its value
  EXPECT_EQ(cv::countNonZero(img != 4000), 0);

  cv::Mat u(size, CV_16UC1);
  // The upper bound is exclusive, so samples end at 16383 and the inversion cannot go below zero.
  cv::randu(u, 0, 16384);
  const cv::Mat orig = u.clone();
  inverselum(u, u.cols, u.rows, 16383);
  EXPECT_EQ(u.at<uint16_t>(3, 3), 16383 - orig.at<uint16_t>(3, 3));
  inverselum(u, u.cols, u.rows, 16383);
  EXPECT_EQ(cv::countNonZero(u != orig), 0);

  cv::Mat g(1, 3, CV_16UC1);
  g.at<uint16_t>(0) = 1000;
  g.at<uint16_t>(1) = 32767;
  g.at<uint16_t>(2) = 32768;
  // Unit gain has to leave all three samples alone, because the next call starts from them: 32767
  // * 2 = 65534 still fits, while 32768 * 2 = 65536 has to saturate at 65535.
  gray16_scale(g, 3, 1, 1.0f);
  EXPECT_EQ(g.at<uint16_t>(0), 1000);
  gray16_scale(g, 3, 1, 2.0f);
  EXPECT_EQ(g.at<uint16_t>(1), 65534);
  EXPECT_EQ(g.at<uint16_t>(2), 65535);
}

TEST(GrayAdjust, RetinexNeverDarkens) {
  cv::Mat img(40, 50, CV_16SC1);
  // The brightest sample is 300 * 49 + 20 * 39 = 15480, so the ramp stays inside 14 bits.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 50; ++x) img.at<int16_t>(y, x) = static_cast<int16_t>(300 * x + 20 * y);
  const cv::Mat orig = img.clone();
  dro_process(img, 14, 15, 15);
  cv::Mat below = img < orig;
  EXPECT_EQ(cv::countNonZero(below), 0);
  // Without this check a call that did nothing would pass.
  EXPECT_GT(cv::sum(img)[0], cv::sum(orig)[0]);
}

TEST(GrayAdjust, ClaheTreatsNegativesAsBlack) {
  cv::Mat img(32, 32, CV_16SC1);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) img.at<int16_t>(y, x) = static_cast<int16_t>(x < 4 ? -300 : 4000 + 200 * x);
  RawCLAHE(img, 14, 2, 0, 16, 1.2f);
  EXPECT_GE(at(img, 5, 0), 0);
  // Two equal negative inputs have to land on the same output; the next check asks that 6000 and
  // 8000 keep their order.
  EXPECT_EQ(at(img, 5, 0), at(img, 5, 1));
  EXPECT_LT(at(img, 5, 10), at(img, 5, 20));
}

TEST(GrayAdjust, KeepsTheNormalExposureBelowTheThreshold) {
  const cv::Size size(40, 30);
  // A normal exposure of 3000 replaces the fused 5000, while one at full scale leaves the fused
  // value in place.
  for (auto [norm, expected] : {std::pair{3000, 3000}, std::pair{16383, 5000}}) {
    cv::Mat fused = plane(size, 5000);
    auto weights = weightPair(size);
    keep_norm_region(fused, plane(size, norm), weights, nullptr);
    EXPECT_NEAR(at(fused, 15, 20), expected, 2) << norm;
  }
}

TEST(RegionProtect, DarkProtectFollowsTheImageAboveTheReference) {
  const cv::Size size(48, 36);
  cv::Mat fused = plane(size, 9000);
  std::vector<cv::Mat> grays(5, plane(size, 2000));
  auto weights = weightPair(size);
  cv::Mat log(size, CV_16UC1, cv::Scalar(8000));
  dark_protect(fused, grays, weights, log, 14, 4, nullptr);
  EXPECT_NEAR(at(fused, 18, 24), 9000, 2);
  // A fused gray far below a reference near 64/256 takes most of the reference.
  fused = plane(size, 300);
  // Assigning a Mat swaps the header only. The five entries began as headers over one shared
  // buffer, and the other four still show 2000.
  grays[4] = plane(size, 4096);
  dark_protect(fused, grays, weights, log, 14, 4, nullptr);
  // By the weight rule in darkProtect below, 300 is level 4 with weight exp(-(60 / 22.63)^2),
  // about 0.0009, and 4096 is level 64 with weight 1, so nearly all of the result comes from the
  // reference.
  EXPECT_GT(at(fused, 18, 24), 3500);
}

TEST(RegionProtect, SkyLiftsOnlyADarkSky) {
  const cv::Size size(128, 96);
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  mask(cv::Rect(0, 0, 128, 40)).setTo(255);
  // The target is 220 / 256 of full scale: 14080.
  for (auto [sky, changed] : {std::pair{6000, true}, std::pair{15000, false}}) {
    cv::Mat fused = plane(size, 3000);
    fused(cv::Rect(0, 0, 128, 40)).setTo(sky);
    const cv::Mat orig = fused.clone();
    auto weights = weightPair(size);
    sky_protect_fus(fused, mask, weights, 14, 220, nullptr);
    if (changed) {
      // The wanted gain 14080 / 6000 = 2.35 is limited to 1.5 by the rule in skyProtect below. A
      // sky of 15000 would need a gain under 1, which is raised to 1 and ends the step early.
      EXPECT_GT(at(fused, 10, 64), sky + 1000);
      EXPECT_NEAR(at(fused, 90, 64), 3000, 400);  // coarse blend levels reach across a small frame
    } else {
      EXPECT_EQ(cv::countNonZero(fused != orig), 0);
    }
  }
  // With an empty mask no pixel enters the sky mean, so the gain is 1 and the image has to come
  // back exactly.
  cv::Mat fused = plane(size, 3000);
  auto weights = weightPair(size);
  sky_protect_fus(fused, cv::Mat(size, CV_8UC1, cv::Scalar(0)), weights, 14, 220, nullptr);
  EXPECT_EQ(cv::countNonZero(fused != 3000), 0);
}

TEST(RegionProtect, DarkBoostOnlyWhereTheBoostPlaneIsDark) {
  const cv::Size size(48, 36);
  cv::Mat log(size, CV_16UC1, cv::Scalar(8000));
  // In 8-bit levels 12000 is 187, far above the dark level 24, so its weight is practically zero
  // and the fused 2000 stays. 600 is level 9, below 24, so the boost plane takes over completely.
  for (auto [boost, expected] : {std::pair{12000, 2000}, std::pair{600, 600}}) {
    cv::Mat fused = plane(size, 2000);
    auto weights = weightPair(size);
    dark_boost_keep(fused, plane(size, boost), weights, log, 14, 24, nullptr);
    EXPECT_NEAR(at(fused, 18, 24), expected, 20) << boost;
  }
}

// The protection steps written out from their rules, each pixel loop plain, around the blends,
// filters and curves they call.
namespace protection_reference {

// kHalf is the zero point of a stored difference: a change d is kept as d + 8192, which limits it
// to -8192 .. 8191 inside the 14-bit range.
constexpr int kBits = 14, kHalf = 8192, kMax = 16383;

// The exponent has no factor of one half, so the callers' sigmas carry a square root of two:
// 22.627417 squared is 512 = 2 * 16 * 16, and 33.941124 squared is 1152 = 2 * 24 * 24. For
// example, gauss(40, 64, 22.627417) = exp(-576 / 512), about 0.32.
float gauss(int i, int pivot, float sigma) {
  const float d = static_cast<float>(i - pivot) / sigma;
  return std::exp(-(d * d));
}

cv::Mat pairPlane(cv::Size size) { return cv::Mat(size, CV_16SC1, cv::Scalar(0)); }

// delta = clamp(fused - orig + half), optionally guided, then fused = clamp(orig + delta - half).
void reapply(cv::Mat& fused, const cv::Mat& orig, const cv::Mat& log, int r, int s, double eps = 0.05) {
  // Without filtering, a change within range survives exactly: orig 5000 and fused 20 store 3212,
  // and 5000 + 3212 - 8192 = 20. A larger rise is cut: orig 500 and fused 12000 end at 500 + 8191
  // = 8691.
  cv::Mat delta(fused.size(), CV_16SC1);
  for (int y = 0; y < fused.rows; ++y)
    for (int x = 0; x < fused.cols; ++x)
      delta.at<int16_t>(y, x) =
          static_cast<int16_t>(std::clamp(fused.at<int16_t>(y, x) - orig.at<int16_t>(y, x) + kHalf, 0, kMax));
  // With r = 0 the filter is skipped and log is not read, so the caller may pass an empty one.
  if (r > 0) FastGuidedFilter(log, delta, delta, r, eps, CV_16U, s);
  for (int y = 0; y < fused.rows; ++y)
    for (int x = 0; x < fused.cols; ++x) {
      // The filter is asked for CV_16U output, so its result is read as unsigned; the unfiltered
      // delta is still the signed plane written above.
      const int d = r > 0 ? delta.at<uint16_t>(y, x) : delta.at<int16_t>(y, x);
      fused.at<int16_t>(y, x) = static_cast<int16_t>(std::clamp(orig.at<int16_t>(y, x) + d - kHalf, 0, kMax));
    }
}

void darkProtect(cv::Mat& fused, const cv::Mat& g, const cv::Mat& log) {
  float T0[256], T1[256];
  for (int i = 0; i < 256; ++i) {
    T0[i] = i < 64 ? gauss(i, 64, 22.627417f) : 1.0f;
    T1[i] = gauss(i, 64, 22.627417f);
  }
  // The copy has to come before the blend, which overwrites fused; reapply needs the untouched
  // image as well.
  const cv::Mat orig = fused.clone();
  std::vector<cv::Mat> w = {pairPlane(fused.size()), pairPlane(fused.size())};
  for (int y = 0; y < fused.rows; ++y)
    for (int x = 0; x < fused.cols; ++x) {
      // The tables have 256 entries and are indexed by sample >> 6, so both planes must hold 0 ..
      // 16383; a negative sample would index before the table.
      const int a = orig.at<int16_t>(y, x), b = g.at<int16_t>(y, x);
      float w0 = 1.0f, w1 = 0.0f;
      // Only a pixel no brighter than the reference may change; the others keep the full weight on
      // the fused image.
      if (a <= b) {
        const float t0 = T0[a >> 6], t1 = T1[b >> 6];
        if (t0 + t1 != 0.0f) w0 = t0 / (t0 + t1), w1 = t1 / (t0 + t1);
      }
      // Both weights are truncated on their own, so they need not add up to kMax: two halves give
      // 8191 + 8191 = 16382. Deriving one from the other would break the bit comparison.
      w[0].at<int16_t>(y, x) = static_cast<int16_t>(w0 * kMax);
      w[1].at<int16_t>(y, x) = static_cast<int16_t>(w1 * kMax);
    }
  std::vector<cv::Mat> src = {orig, g};
  Laplacianblending_lite(src, w, fused, kBits, 4, 1, nullptr, true);
  reapply(fused, orig, log, 16, 2);
}

void darkBoostKeep(cv::Mat& fused, const cv::Mat& boost, const cv::Mat& log, int dark) {
  float W[256];
  // Full weight below the dark level, then a smooth fall, so there is no hard edge where the boost
  // plane crosses it.
  for (int i = 0; i < 256; ++i) W[i] = i < dark ? 1.0f : gauss(i, dark, 33.941124f);
  const cv::Mat orig = fused.clone();
  std::vector<cv::Mat> w = {pairPlane(fused.size()), pairPlane(fused.size())};
  for (int y = 0; y < fused.rows; ++y)
    for (int x = 0; x < fused.cols; ++x) {
      const float k = W[boost.at<int16_t>(y, x) >> 6];
      w[1].at<int16_t>(y, x) = static_cast<int16_t>(k * kMax);
      w[0].at<int16_t>(y, x) = static_cast<int16_t>((1.0f - k) * kMax);
    }
  // Deep copies, because the second blend needs the pixel weights as computed here, whatever the
  // first one does to w. Copying the vector alone would share the pixels.
  std::vector<cv::Mat> saved = {w[0].clone(), w[1].clone()};
  std::vector<cv::Mat> src = {orig, boost};
  Laplacianblending_lite(src, w, fused, kBits, 4, 1, nullptr, true);
  reapply(fused, orig, log, 16, 4);
  // The second blend mixes the boost plane into the result of the first and writes to fused, so
  // its input has to be a separate copy.
  src[0] = fused.clone();
  Laplacianblending_lite(src, saved, fused, kBits, 2, 1, nullptr, true);
}

void skyProtect(cv::Mat& fused, const cv::Mat& mask, int skyScore) {
  double n = 0, sum = 0;
  for (int y = 0; y < fused.rows; ++y)
    for (int x = 0; x < fused.cols; ++x) {
      // Read as unsigned, a negative sample becomes at least 32768 and drops out of the mean
      // through the limit of 16384.
      const int v = fused.at<uint16_t>(y, x);
      if (mask.at<uint8_t>(y, x) >= 33 && v < (256 << 6)) n += 1, sum += v;
    }
  // The gain is the target over the sky's mean, with 64 turning the 8-bit score into a 14-bit
  // level: score 200 and mean 10000 give 12800 / 10000 = 1.28. No counted pixel or a zero sum
  // gives 1, which avoids the division.
  float gamma = sum <= 0 || n <= 0 ? 1.0f : static_cast<float>(64.0 * n * skyScore / sum);
  gamma = std::min(std::max(gamma, 1.0f), 1.5f);
  if (gamma <= 1.001f) return;
  const cv::Mat orig = fused.clone();
  cv::Mat lifted = fused.clone();
  std::vector<uint16_t> table(1 << kBits);
  mqv::ToneCurve curve(kMax);
  const int target = skyScore << 6;
  // The curve's point sends target / gamma to target. While the gain is not limited this is the
  // sky's mean: 10000 goes to 12800.
  curve.addPoint(static_cast<int32_t>(static_cast<float>(target) / gamma), target);
  // ASSERT_EQ returns from this function only, and it compiles only because the function returns
  // void. The calling test carries on after a failure.
  ASSERT_EQ(curve.toLUT(table.data()), kOk);
  for (int y = 0; y < fused.rows; ++y)
    for (int x = 0; x < fused.cols; ++x)
      lifted.at<int16_t>(y, x) = static_cast<int16_t>(table[lifted.at<int16_t>(y, x)]);
  fusion::claheInPlace(lifted, mqv::Size{1, 1}, kBits, mqv::ResidualMode::MEAN_RESIDUAL, 0.6f);
  cv::Mat guided;
  FastGuidedFilter(fused, mask, guided, 16, 0.05, CV_8U, 4);
  std::vector<cv::Mat> w = {pairPlane(fused.size()), pairPlane(fused.size())};
  for (int y = 0; y < fused.rows; ++y)
    for (int x = 0; x < fused.cols; ++x) {
      // The shift divides by 256 while the mask ends at 255, so a full mask gives 16383 * 255 >> 8
      // = 16319 and the original keeps a weight of 64. The second weight is the exact complement.
      w[1].at<int16_t>(y, x) = static_cast<int16_t>((kMax * guided.at<uint8_t>(y, x)) >> 8);
      w[0].at<int16_t>(y, x) = static_cast<int16_t>(kMax - w[1].at<int16_t>(y, x));
    }
  std::vector<cv::Mat> src = {orig, lifted};
  Laplacianblending_lite(src, w, fused, kBits, 6, 0, nullptr, false);
  reapply(fused, orig, cv::Mat(), 0, 1);
}

// A textured 14-bit gray: a ramp across, waves down, and a deterministic noise.
cv::Mat texture(cv::Size size, int low, int high, uint32_t seed) {
  cv::Mat m(size, CV_16SC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      // Unsigned arithmetic wraps by definition, so the noise is the same on every platform. The
      // state runs on in raster order, so another size gives another pattern for the same seed.
      seed = seed * 1664525u + 1013904223u;
      const double ramp = low + (high - low) * (x + 0.5) / size.width;
      const double wave = 600.0 * std::sin(y * 0.37) + static_cast<int>(seed >> 23) - 256;
      // The clamp matters to the callers, which use sample >> 6 and the sample itself as table
      // indices.
      m.at<int16_t>(y, x) = static_cast<int16_t>(std::clamp(ramp + wave, 0.0, 16383.0));
    }
  return m;
}

// One face pass against plane g, from the face statistics to the mode's last blend.
void faceProtect(cv::Mat& fused, const cv::Mat& M0, const cv::Mat& faceMask, const cv::Mat& sky,
                 const cv::Mat& g, const cv::Mat& log, int k, int brightLevel, int blendLevels, int mode) {
  const int rows = fused.rows, cols = fused.cols;
  double n = 0, S1 = 0, S2 = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      if (g.at<uint16_t>(y, x) < (250 << 6) && M0.at<uint8_t>(y, x) >= 33)
        n += 1, S1 += g.at<uint16_t>(y, x), S2 += fused.at<uint16_t>(y, x);
  // The mean is cut to a whole 8-bit level: 2500 becomes 39, so the curve point below sits at 39 *
  // 64 = 2496.
  const int mean8 = n > 0 ? static_cast<int>(std::trunc(S2 / n)) >> 6 : 0;
  const float ratio = n > 0 && S2 > 0 ? static_cast<float>(S1 / S2) : 1.0f;
  // Half of the brightness gap is closed: a plane twice as bright as the face gives 1.5, one half
  // as bright gives 0.75. A ratio near 1 leaves fused untouched through the return below.
  const float gamma = std::min(std::max((ratio - 1.0f) * 0.5f + 1.0f, 0.66f), 1.5f);
  if (std::fabs(gamma - 1.0f) <= 0.001f) return;

  float G[256];
  for (int i = 0; i < 256; ++i) G[i] = i < brightLevel ? 1.0f : gauss(i, brightLevel, 33.941124f);
  std::vector<uint16_t> T(1 << kBits);
  mqv::ToneCurve curve(kMax);
  const int px = mean8 << 6;
  curve.addPoint(px, static_cast<int32_t>(static_cast<float>(px) * gamma));
  ASSERT_EQ(curve.toLUT(T.data()), kOk);
  for (auto& t : T) t = std::min<uint16_t>(t, kMax);  // the library keeps the bins inside 256
  // S[0] is the fused image, later bent by the curve, and S[1] the extra plane; W[0] and W[1]
  // follow the same order.
  std::vector<cv::Mat> S = {fused.clone(), g.clone()};
  std::vector<cv::Mat> W = {pairPlane(fused.size()), pairPlane(fused.size())};
  cv::Mat M = M0.clone(), P = faceMask.clone();

  // The 6 x 8 block map of near-white counts, interpolated from the blocks' top-left corners.
  const int bh = rows / 6, bw = cols / 8;
  // Needs at least 6 rows and 8 columns, or a block side is zero and the divisions fail. Rows and
  // columns left over after the division belong to no block and are not counted.
  int count[6][8] = {};
  for (int y = 0; y < 6 * bh; ++y)
    for (int x = 0; x < 8 * bw; ++x)
      if ((T[S[0].at<int16_t>(y, x)] >> 6) >= 252) ++count[y / bh][x / bw];
  int cmin = bw * bh, cmax = 0;
  for (auto& row : count)
    for (int c : row) cmin = std::min(cmin, c), cmax = std::max(cmax, c);
  // Equal counts would divide by zero; with 1 every block gets 128.
  const int range = cmax == cmin ? 1 : cmax - cmin;
  // The block with the fewest near-white pixels gets 128, and the value reaches 0 a quarter of the
  // way up the range. With a range of 100, a count 10 above the minimum gives 128 - 51 = 77.
  int V[6][8];
  for (int by = 0; by < 6; ++by)
    for (int bx = 0; bx < 8; ++bx)
      V[by][bx] = std::min(std::max(128 - ((count[by][bx] - cmin) * 512) / range, 0), 128);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // In the leftover rows and columns fy and fx can exceed the block side. The neighbour index
      // is then held at the last block, so both ends carry the same value and the weights still
      // sum to bw * bh: for bw = 10 and fx = 12 they are -2 and 12.
      const int by = std::min(y / bh, 5), bx = std::min(x / bw, 7), fy = y - by * bh, fx = x - bx * bw;
      const int by1 = std::min(by + 1, 5), bx1 = std::min(bx + 1, 7);
      const int v = ((V[by][bx] * (bw - fx) + V[by][bx1] * fx) * (bh - fy) +
                     (V[by1][bx] * (bw - fx) + V[by1][bx1] * fx) * fy) /
                    (bw * bh);
      uint8_t& m = M.at<uint8_t>(y, x);
      // The block value is a floor under the doubled face weight, so the curve also acts outside
      // the face wherever few pixels are near white.
      m = static_cast<uint8_t>(std::max(std::min(2 * m, 255), v));
    }

  cv::Mat C;
  const auto box = [](const cv::Mat& in, cv::Mat& out, int size) {
    cv::boxFilter(in, out, -1, cv::Size(size, size), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  };
  if (mode == 1) {
    FastGuidedFilter(fused, P, P, 8, 10.0, CV_8U, 4);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) P.at<uint8_t>(y, x) = P.at<uint8_t>(y, x) >= 128 ? 255 : 0;
    // C has to be taken first, because the next line blurs P in place.
    box(P, C, 15);
    box(P, P, 11);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        uint8_t& c = C.at<uint8_t>(y, x);
        uint8_t& p = P.at<uint8_t>(y, x);
        // C keeps only pixels well inside the face, where the blurred mask is almost full. P
        // becomes a band along the border, where the blur is neither empty nor full; the last two
        // boxes soften the edges of both.
        if (c <= 249) c = 0;
        p = p >= 6 && p <= 249 ? 255 : 0;
      }
    box(P, P, 3);
    box(C, C, 7);
  }

  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const int m = M.at<uint8_t>(y, x), p = P.at<uint8_t>(y, x), v = S[0].at<int16_t>(y, x);
      // Even m = 0 leaves 31 of the curve, and m = 255 gives 255. A sky value of 200 then lowers
      // 255 to 55.
      int a = (7 * m + 255) >> 3;
      if (!sky.empty() && sky.at<uint8_t>(y, x)) a = (a * (255 - sky.at<uint8_t>(y, x)) + 128) >> 8;
      const int t = T[v];
      const int b1 = (a * t + (255 - a) * v) >> 8;
      // Mixing twice weights the curve by roughly the square of a / 256. The weights sum to 255
      // but the shift divides by 256, so v = t = 8000 with a = 255 comes out as 7936; the
      // reference has to repeat this rounding.
      const int b2 = (a * b1 + (255 - a) * v) >> 8;
      S[0].at<int16_t>(y, x) = static_cast<int16_t>((p * v + (255 - p) * b2 + 128) >> 8);
      // The plane's weight is full where p is at least 128 and the plane lies below brightLevel.
      // Where p is high the curve is mostly held back, so the blend brings the plane in there
      // instead.
      const float w = G[S[1].at<int16_t>(y, x) >> 6] * static_cast<float>(std::min(2 * p, 255)) / 255.0f;
      W[1].at<int16_t>(y, x) = static_cast<int16_t>(w * kMax);
      W[0].at<int16_t>(y, x) = static_cast<int16_t>((1.0f - w) * kMax);
    }
  std::vector<cv::Mat> saved = {W[0].clone(), W[1].clone()};
  // Later planes use fewer levels, but not fewer than 4: blendLevels 6 gives 6 for plane 0 and 5
  // for plane 1. Mode 2 ends with this blend.
  Laplacianblending_lite(S, W, fused, kBits, std::max(blendLevels - k, 4), 1, nullptr, true);

  if (mode == 1) {
    cv::Mat R(fused.size(), CV_16SC1);
    Laplacianblending_lite(S, saved, R, kBits, 2, 1, nullptr, true);
    reapply(R, S[0], log, 16, 4, 10.0);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        // C = 255 gives 128, which takes R completely; C = 0 gives 0, which keeps the first blend.
        const int a = (C.at<uint8_t>(y, x) + 1) >> 1;
        int16_t& f = fused.at<int16_t>(y, x);
        f = static_cast<int16_t>((a * R.at<int16_t>(y, x) + (128 - a) * f) >> 7);
      }
  } else if (mode == 0) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const float d =
            static_cast<float>(std::min(std::max(fused.at<int16_t>(y, x) - S[0].at<int16_t>(y, x), 0), kMax));
        // The more the blend raised a pixel outside the face, the more it is drawn back to S[0]: a
        // rise of 512 with P = 0 gives 0.5, and from 1024 on the weight is 1. At P = 255 only 1 /
        // 256 of that remains.
        const float w = std::min(d / 1024.0f, 1.0f) * static_cast<float>(256 - P.at<uint8_t>(y, x)) / 256.0f;
        W[0].at<int16_t>(y, x) = static_cast<int16_t>(w * kMax);
        W[1].at<int16_t>(y, x) = static_cast<int16_t>((1.0f - w) * kMax);
      }
    S[1] = fused.clone();
    Laplacianblending_lite_2(S, W, fused, kBits, 4, 0, nullptr);
    reapply(fused, S[0], log, 16, 2);
  }
}
}  // namespace protection_reference

TEST(RegionProtect, EachStepIsItsWeightRuleAroundItsBlendsBitForBit) {
  namespace ref = protection_reference;
  const cv::Size size(75, 53);
  const cv::Mat log = [&] {
    cv::Mat l;
    ref::texture(size, 2000, 12000, 7).convertTo(l, CV_16U);
    return l;
  }();
  const cv::Mat fused0 = ref::texture(size, 200, 9000, 1);

  // The dark protection, against a reference plane that is brighter in the shadows.
  std::vector<cv::Mat> grays(5, ref::texture(size, 2500, 7000, 2));
  cv::Mat expected = fused0.clone(), got = fused0.clone();
  ref::darkProtect(expected, grays[4], log);
  auto weights = weightPair(size);
  dark_protect(got, grays, weights, log, 14, 4, nullptr);
  EXPECT_EQ(cv::countNonZero(got != expected), 0) << "dark_protect";
  // Guards against an empty match: if neither side changed anything, the comparison above would
  // pass as well.
  EXPECT_GT(cv::countNonZero(got != fused0), size.area() / 4);  // the step did change the image

  // The dark boost, with a boost plane that crosses the dark level.
  const cv::Mat boost = ref::texture(size, 0, 4000, 3);
  expected = fused0.clone(), got = fused0.clone();
  // Level 24 is 1536 in 14 bits, inside the boost plane's ramp from 0 to 4000, so full, falling
  // and near-zero weights all occur.
  ref::darkBoostKeep(expected, boost, log, 24);
  weights = weightPair(size);
  dark_boost_keep(got, boost, weights, log, 14, 24, nullptr);
  EXPECT_EQ(cv::countNonZero(got != expected), 0) << "dark_boost_keep";
  EXPECT_GT(cv::countNonZero(got != fused0), size.area() / 4);

  // The sky lift, over a dark sky in the top rows.
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  mask(cv::Rect(0, 0, size.width, 20)).setTo(255);
  // The value 40 is just over the limit of 33, so these rows count in the sky's mean but get only
  // a small blend weight.
  mask(cv::Rect(0, 20, size.width, 4)).setTo(40);
  expected = fused0.clone(), got = fused0.clone();
  ref::skyProtect(expected, mask, 200);
  weights = weightPair(size);
  sky_protect_fus(got, mask, weights, 14, 200, nullptr);
  EXPECT_EQ(cv::countNonZero(got != expected), 0) << "sky_protect_fus";
  EXPECT_GT(cv::countNonZero(got != fused0), size.area() / 8);
}

TEST(FaceProtect, EachModeIsItsBlockMapAndWeightRulesAroundItsBlendsBitForBit) {
  namespace ref = protection_reference;
  // Blocks are 83 / 8 = 10 wide and 61 / 6 = 10 high, which leaves three columns and one row
  // outside the grid and exercises the held edge of the block map.
  const cv::Size size(83, 61);
  cv::Mat log;
  ref::texture(size, 2000, 12000, 11).convertTo(log, CV_16U);
  // A face darker than its plane, and a bright ramp that the face curve drives towards white a
  // column at a time, so that the blocks' near-white counts differ by small steps.
  cv::Mat fused0 = ref::texture(size, 1500, 6000, 12);
  for (int y = 0; y < size.height; ++y)
    for (int x = 50; x < size.width; ++x)
      fused0.at<int16_t>(y, x) = static_cast<int16_t>(std::min(13400 + 90 * (x - 50) + 14 * y, 16383));
  cv::Mat faceMask(size, CV_8UC1, cv::Scalar(0));
  cv::ellipse(faceMask, cv::Point(35, 30), cv::Size(18, 22), 0, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::Mat faceWeight;
  // The blurred weight differs from the hard face mask, so swapping the two arguments would show
  // up.
  cv::GaussianBlur(faceMask, faceWeight, cv::Size(9, 9), 3.0);
  std::vector<cv::Mat> grays = {ref::texture(size, 3000, 9000, 13), ref::texture(size, 4000, 12000, 14)};
  cv::Mat sky(size, CV_8UC1, cv::Scalar(0));
  sky(cv::Rect(0, 0, 83, 6)).setTo(200);
  struct Case {
    int mode, k;
    bool withSky;
  };
  // Together the cases cover the three modes, both planes, and runs with and without a sky mask,
  // which is passed as an empty Mat when absent.
  for (const Case c : {Case{0, 0, false}, Case{1, 0, true}, Case{1, 1, false}, Case{2, 1, true}}) {
    const cv::Mat skyMask = c.withSky ? sky : cv::Mat();
    cv::Mat expected = fused0.clone(), got = fused0.clone();
    ref::faceProtect(expected, faceWeight, faceMask, skyMask, grays[c.k], log, c.k, 180, 6, c.mode);
    auto weights = weightPair(size);
    face_protect(got, faceWeight, faceMask, skyMask, grays, weights, 14, c.k, log, nullptr,
                 FaceTuning{.bright_level = 180, .blend_levels = 6, .mode = c.mode});
    EXPECT_EQ(cv::countNonZero(got != expected), 0) << "mode " << c.mode << " plane " << c.k;
    EXPECT_GT(cv::countNonZero(got != fused0), 100) << "mode " << c.mode;  // the pass did work
  }
}

TEST(FaceProtect, OutlineIsABandAlongTheBorder) {
  const cv::Size size(96, 96);
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  cv::circle(mask, {48, 48}, 30, cv::Scalar(255), cv::FILLED);
  cv::Mat outline(size, CV_8UC1, cv::Scalar(0)), scratch;
  Face_outline(outline, scratch, mask);
  EXPECT_EQ(outline.at<uint8_t>(48, 48), 0);        // deep inside
  EXPECT_EQ(outline.at<uint8_t>(0, 0), 0);          // far outside
  // The disc's radius is 30 around column 48, so column 78 lies on its edge.
  EXPECT_NEAR(outline.at<uint8_t>(48, 78), 64, 8);  // on the border
}

TEST(FaceProtect, RaisesADarkFaceTowardsItsPlane) {
  const cv::Size size(64, 48);
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  cv::circle(mask, {32, 24}, 12, cv::Scalar(255), cv::FILLED);
  cv::Mat log(size, CV_16UC1, cv::Scalar(8000));
  for (int mode : {0, 1, 2}) {
    cv::Mat fused = plane(size, 6000);
    // Inside the disc the plane is twice as bright as the face, 5000 against 2500, which gives the
    // largest curve gain, 1.5.
    fused.setTo(2500, mask);
    std::vector<cv::Mat> grays = {plane(size, 6000)};
    grays[0].setTo(5000, mask);
    auto weights = weightPair(size);
    face_protect(fused, mask, mask, cv::Mat(), grays, weights, 14, 0, log, nullptr, FaceTuning{192, 4, mode});
    // The face curve also lifts the surroundings by at most the face's own gain.
    EXPECT_GT(at(fused, 24, 32), 2900) << mode;
    EXPECT_LT(at(fused, 2, 2), 6000 * 1.5) << mode;
  }
  // A face as bright as its plane changes nothing.
  cv::Mat fused = plane(size, 5000);
  const cv::Mat orig = fused.clone();
  std::vector<cv::Mat> grays = {plane(size, 5000)};
  auto weights = weightPair(size);
  face_protect(fused, mask, mask, cv::Mat(), grays, weights, 14, 0, log, nullptr, FaceTuning{});
  EXPECT_EQ(cv::countNonZero(fused != orig), 0);
}

// A 14-bit gray with a bright disc on a ramp, so that both sides of its edge differ from their blur.
cv::Mat discOnRamp(cv::Size size) {
  cv::Mat m(size, CV_16SC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) m.at<int16_t>(y, x) = static_cast<int16_t>(3000 + 40 * x + 17 * y);
  cv::circle(m, {size.width / 2, size.height / 2}, size.height / 4, cv::Scalar(12000), cv::FILLED);
  return m;
}

TEST(RegionProtect, DehaloAgainstItsStepsPixelByPixel) {
  const cv::Size size(96, 64);
  const int bits = 14, half = 1 << 13, maxv = (1 << 14) - 1;
  const float strength = 0.4f;
  const cv::Mat original = discOnRamp(size);
  cv::Mat log(size, CV_16UC1);
  // Scaling by 4 keeps the brightest value, 12000 * 4 = 48000, inside the unsigned 16-bit range.
  original.convertTo(log, CV_16UC1, 4.0);
  // The reference: the blur, the delta limited to half (only darker pixels are corrected), the
  // guided filter and the sum, each as its own step.
  cv::Mat blur(size, CV_16SC1);
  {
    const mqv::Mat src = mqv::mqvView(original);
    // The blur is written through this view into the memory of blur, which the loop below reads.
    mqv::Mat dst = mqv::mqvView(blur);
    GaussianBlur(src, dst, mqv::Size{21, 21}, 20.0);
  }
  cv::Mat delta(size, CV_16SC1);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const float v =
          half + strength * static_cast<float>(original.at<int16_t>(y, x) - blur.at<int16_t>(y, x));
      // A pixel darker than its blur gets a correction: 5000 against 6000 gives 8192 - 400 = 7792.
      // A brighter one would exceed half and is capped there, which means no change.
      delta.at<int16_t>(y, x) = static_cast<int16_t>(std::clamp(static_cast<int>(v), 0, half));
    }
  FastGuidedFilter(log, delta, delta, 20, 0.05, CV_16U, 2);
  cv::Mat want = original.clone();
  int changed = 0;
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const int v = original.at<int16_t>(y, x) + delta.at<uint16_t>(y, x) - half;
      want.at<int16_t>(y, x) = static_cast<int16_t>(std::clamp(v, 0, maxv));
      changed += want.at<int16_t>(y, x) != original.at<int16_t>(y, x);
    }
  cv::Mat fused = original.clone();
  dehalo(fused, log, bits, strength);
  EXPECT_EQ(cv::countNonZero(fused != want), 0);
  EXPECT_GT(changed, 100);
}

TEST(FaceProtect, CurvePullAgainstItsFormula) {
  const cv::Size size(64, 4);
  cv::Mat mask(size, CV_8UC1), face(size, CV_16UC1), start(size, CV_16UC1);
  for (int x = 0; x < size.width; ++x)
    for (int y = 0; y < size.height; ++y) {
      // 4 * x + y runs through 0 .. 255 exactly once over the 64 x 4 plane, so every mask value is
      // tested.
      mask.at<uint8_t>(y, x) = static_cast<uint8_t>(x * 4 + y);
      face.at<uint16_t>(y, x) = static_cast<uint16_t>(x * 256 + y * 31);  // 8-bit levels 0 .. 63 x 4
      start.at<uint16_t>(y, x) = static_cast<uint16_t>(9000 - x * 50);
    }
  for (const int L : {20, 300}) {  // 300: the table is all 1, the pull follows the mask alone
    cv::Mat fused = start.clone();
    faceCurvePull(fused, mask, face, L, 14);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const int f = face.at<uint16_t>(y, x), v = start.at<uint16_t>(y, x), m = mask.at<uint8_t>(y, x);
        const int i = f >> 6;
        const float d = static_cast<float>(i - L) / 33.941124f;
        const float g = i < L ? 1.0f : std::exp(-(d * d));
        // Rounded to nearest, a ends at 255 and the weights sum to 256, so a trace of v remains: v
        // = 5850 and f = 16221 give 16180.
        const int a = static_cast<int>(static_cast<double>(g * static_cast<float>(m)) + 0.5);
        ASSERT_EQ(fused.at<uint16_t>(y, x), ((256 - a) * v + a * f + 128) >> 8) << L << " " << x << "," << y;
      }
  }
}

// A face as bright as every extra plane leaves each pass unchanged, so what the step gives is the
// face-curve pull alone, per pixel from its formula, weighted by the plain mask (never the guided
// one); without the curve the fused gray comes back as it went in, and the copy is written either way.
TEST(FaceProtect, KeepAdjustOfAMatchedFaceIsThePullOfThePlainMask) {
  const cv::Size size(64, 48);
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0)), face(size, CV_16SC1);
  cv::circle(mask, {32, 24}, 14, cv::Scalar(128), cv::FILLED);
  // The smaller disc is drawn over the larger one, which leaves mask values of 0, 128 and 255.
  cv::circle(mask, {32, 24}, 9, cv::Scalar(255), cv::FILLED);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      face.at<int16_t>(y, x) = static_cast<int16_t>(4000 + 150 * x + 7 * y);
  const cv::Mat log(size, CV_16UC1, cv::Scalar(5200));
  constexpr int kLevel = 5200, kThreshold = 90;
  for (const int mode : {0, 1, 2})
    for (const bool curve : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << (curve ? " with" : " without") << " the curve");
      Tuning_Param tuning{};
      // Only tuning_mode turns the curve off here; enable_face_curve stays set, so the test shows
      // that the flag alone does not start the pull.
      tuning.tuning_mode = curve ? 1 : 0;
      tuning.enable_face_curve = 1;
      tuning.face_curve_len = 2;
      tuning.face_highlight_thres = kThreshold;
      std::vector<cv::Mat> grays = {plane(size, kLevel), plane(size, kLevel)};
      std::vector<cv::Mat> weights = weightPair(size);
      cv::Mat fused = plane(size, kLevel), result;
      face_keep_adjust(fused, result, mask, grays, face, cv::Mat(), log, weights, 14, &tuning,
                       FaceTuning{192, 4, mode}, nullptr);
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
          const int f = static_cast<uint16_t>(face.at<int16_t>(y, x)), m = mask.at<uint8_t>(y, x);
          const int i = f >> 6;
          const float d = static_cast<float>(i - kThreshold) / 33.941124f;
          const float g = i < kThreshold ? 1.0f : std::exp(-(d * d));
          // With a = 0 the formula gives (256 * 5200 + 128) >> 8 = 5200, so one expression also
          // covers the case without the curve.
          const int a = curve ? static_cast<int>(static_cast<double>(g * static_cast<float>(m)) + 0.5) : 0;
          ASSERT_EQ(at(fused, y, x), ((256 - a) * kLevel + a * f + 128) >> 8) << x << "," << y;
        }
      EXPECT_EQ(cv::countNonZero(result != fused), 0);
    }
}

TEST(FaceProtect, KeepAdjustIsItsPassesAndThenTheCurvePull) {
  const cv::Size size(64, 48);
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  cv::circle(mask, {32, 24}, 12, cv::Scalar(255), cv::FILLED);
  cv::Mat log(size, CV_16UC1, cv::Scalar(8000));
  const cv::Mat face(size, CV_16SC1, cv::Scalar(7000));
  Tuning_Param tuning{};
  tuning.tuning_mode = 1;
  tuning.enable_face_curve = 1;
  tuning.face_curve_len = 2;
  tuning.face_highlight_thres = 200;
  for (const int mode : {0, 1}) {
    const FaceTuning ft{192, 4, mode};
    cv::Mat start = plane(size, 6000);
    start.setTo(2500, mask);
    std::vector<cv::Mat> grays = {plane(size, 5200), plane(size, 5600)};
    std::vector<cv::Mat> weights = weightPair(size);
    cv::Mat fused = start.clone(), result;
    face_keep_adjust(fused, result, mask, grays, face, cv::Mat(), log, weights, 14, &tuning, ft, nullptr);

    // The same steps one by one: the guided face weight in mode 0, a pass per plane, the pull.
    cv::Mat want = start.clone(), weight = mask.clone();
    if (mode == 0) FastGuidedFilter(log, mask, weight, 8, 4.0, CV_8U, 4);
    // Fresh planes and weights, so nothing the first call may have written to its own can reach
    // the step-by-step run.
    std::vector<cv::Mat> grays2 = {plane(size, 5200), plane(size, 5600)};
    std::vector<cv::Mat> weights2 = weightPair(size);
    // The order of the planes matters, because each pass starts from the result of the one before.
    for (int k = 0; k < 2; ++k)
      face_protect(want, weight, mask, cv::Mat(), grays2, weights2, 14, k, log, nullptr, ft);
    // The pull comes after all passes and takes the plain mask, even in mode 0 where the passes
    // use the guided weight.
    faceCurvePull(want, mask, face, tuning.face_highlight_thres, 14);
    EXPECT_EQ(cv::countNonZero(fused != want), 0) << mode;
    EXPECT_EQ(cv::countNonZero(result != fused), 0) << mode;
    EXPECT_GT(at(fused, 24, 32), 2500) << mode;
  }
}

TEST(LowDynamicFusion, RefProtectGivesTheReferenceBelowTheKneeAndTheFusedDetailAbove) {
  const cv::Size size(96, 64);
  const cv::Mat detail = discOnRamp(size);  // contrast 12000 against about 5000
  for (const int level : {191, 255}) {
    const int16_t refValue = static_cast<int16_t>((level << 6) + 5);
    // Plane 0 is black, so reading it instead of plane 1 would fail at once.
    std::vector<cv::Mat> grays = {plane(size, 0), plane(size, refValue)};
    std::vector<cv::Mat> weights = weightPair(size);
    cv::Mat fused = detail.clone();
    ref_protect(fused, grays, weights, 14, 1, nullptr);
    const int centre = at(fused, 32, 48), corner = at(fused, 2, 2);
    if (level == 191) {
      // Weights (0, 16383): not a trace of the fused image's detail is left.
      EXPECT_EQ(cv::countNonZero(fused != refValue), 0);
    } else {
      // Weights (16375, 9) at level 255: the detail comes back on the reference's bright base, where
      // the sum clips at full scale.
      const int contrast = at(detail, 32, 48) - at(detail, 2, 2);
      // The corner of the ramp is 3000 + 80 + 34 = 3114, so the contrast is 8886 and at least 2221
      // of it has to survive the clipping.
      EXPECT_GT(centre - corner, contrast / 4) << level;
    }
  }
}

}  // namespace
}  // namespace vorta
