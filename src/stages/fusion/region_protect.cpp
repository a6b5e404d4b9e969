/*
 * Corrects the fused gray plane in dark and sky regions. Each of the three region steps clones the
 * plane, writes per-pixel shares for that clone and an alternative image into weight planes 0 and
 * 1, blends the two by pyramid and hands the change to reapplyDelta, which adds it back to the
 * clone. The plane is both input and output, and the blend consumes the weight planes, so shares
 * needed twice have to be copied beforehand.
 */
#include "stages/fusion/region_protect.h"

#include <array>
#include <cmath>

#include "image/imgproc/clahe.h"
#include "image/imgproc/tone_curve.h"
#include "stages/fusion/clahe_in_place.h"
#include "stages/fusion/guided_filter.h"
#include "stages/fusion/level_tables.h"
#include "stages/fusion/pyramid_blend.h"

namespace vorta {
namespace {

using Table = std::array<float, 256>;

constexpr float kSigma16 = 22.627417f;  // 16 sqrt 2
constexpr int kDarkPivot = 64;
constexpr int kSkyMaskMin = 33;
constexpr float kSkyGammaMax = 1.5f;
constexpr float kNoGamma = 1.001f;

using fusion::forRows;
using fusion::gaussianAt;
using fusion::level8;

// The row loops take their bounds, constants and tables as arguments: the tree builds without strict
// aliasing, so a 16-bit store could otherwise alias a captured value and force a reload per pixel.

void deltaRow(const int16_t* f, const int16_t* o, int16_t* d, int n, int half, int maxv) {
  // The half offset makes room for both signs: at 10 bits, 600 raised to 650 is stored as 562, and
  // changes outside -512..511 are cut off.
  for (int x = 0; x < n; ++x) d[x] = static_cast<int16_t>(std::clamp(f[x] - o[x] + half, 0, maxv));
}

// D follows the delta plane's depth, which the guided filter may have changed. A stored 562 on an
// original of 600 gives back 650.
template <typename D>
void addDeltaRow(const int16_t* o, const D* d, int16_t* f, int n, int half, int maxv) {
  for (int x = 0; x < n; ++x) f[x] = static_cast<int16_t>(std::clamp(o[x] + d[x] - half, 0, maxv));
}

// Shares of the fused image (w0) and the reference gray (w1) where the fused one is the darker.
void darkShareRow(const int16_t* a, const int16_t* g, int16_t* w0, int16_t* w1, int n, int bits, float maxv,
                  const float* t0, const float* t1) {
  // Where the fused sample is brighter, or both scores are 0, the fused image keeps the full
  // share; the zero test also avoids a division by zero.
  for (int x = 0; x < n; ++x) {
    float k0 = 1.0f, k1 = 0.0f;
    if (a[x] <= g[x]) {
      const float s0 = t0[level8(a[x], bits)];
      const float s1 = t1[level8(g[x], bits)];
      if (s0 + s1 != 0.0f) {
        k0 = s0 / (s0 + s1);
        k1 = s1 / (s0 + s1);
      }
    }
    w0[x] = static_cast<int16_t>(k0 * maxv);
    w1[x] = static_cast<int16_t>(k1 * maxv);
  }
}

void liftRow(int16_t* p, int n, const uint16_t* table, int maxv) {
  for (int x = 0; x < n; ++x) p[x] = static_cast<int16_t>(table[std::clamp<int>(p[x], 0, maxv)]);
}

void skyShareRow(const uint8_t* m, int16_t* w0, int16_t* w1, int n, int maxv) {
  for (int x = 0; x < n; ++x) {
    // Mask 255 gives 1019 of 1023 at 10 bits; taking w0 as the remainder keeps the sum exact.
    w1[x] = static_cast<int16_t>((maxv * m[x]) >> 8);
    w0[x] = static_cast<int16_t>(maxv - w1[x]);
  }
}

void boostShareRow(const int16_t* b, int16_t* w0, int16_t* w1, int n, int bits, float maxv, const float* w) {
  for (int x = 0; x < n; ++x) {
    const float k = w[level8(b[x], bits)];
    w1[x] = static_cast<int16_t>(k * maxv);
    w0[x] = static_cast<int16_t>((1.0f - k) * maxv);
  }
}

}  // namespace

void reapplyDelta(cv::Mat& fused, const cv::Mat& orig, const cv::Mat& log_gray, int bits,
                  const DeltaGuide& guide, mqv::StopWatch* sw) {
  const int half = 1 << (bits - 1);
  const int maxv = (1 << bits) - 1;
  cv::Mat delta(fused.size(), CV_16SC1);
  forRows(fused.rows, [&](int y) {
    deltaRow(fused.ptr<int16_t>(y), orig.ptr<int16_t>(y), delta.ptr<int16_t>(y), fused.cols, half, maxv);
  });
  if (sw) mqv::stopwatch_step(sw, "calc delta");
  // With radius 0 log_gray is not read, so an empty one will do.
  if (guide.r > 0) FastGuidedFilter(log_gray, delta, delta, guide.r, guide.eps, CV_16U, guide.s);
  if (sw) mqv::stopwatch_step(sw, "FastGuidedFilter");
  const bool unsignedDelta = delta.depth() == CV_16U;
  forRows(fused.rows, [&](int y) {
    if (unsignedDelta)
      addDeltaRow(orig.ptr<int16_t>(y), delta.ptr<uint16_t>(y), fused.ptr<int16_t>(y), fused.cols, half,
                  maxv);
    else
      addDeltaRow(orig.ptr<int16_t>(y), delta.ptr<int16_t>(y), fused.ptr<int16_t>(y), fused.cols, half, maxv);
  });
  if (sw) mqv::stopwatch_step(sw, "add delta");
}

void dark_protect(cv::Mat& fused, std::vector<cv::Mat>& grays, std::vector<cv::Mat>& weights,
                  const cv::Mat& log_gray, int bits, int reference, mqv::ZiziRad* pool) {
  Table t0, t1;
  for (int i = 0; i < 256; ++i) {
    // Below level 64 both tables hold the same score; from 64 up the fused image's stays 1 while
    // the reference's follows the Gaussian.
    t0[i] = i < kDarkPivot ? gaussianAt(i, kDarkPivot, kSigma16) : 1.0f;
    t1[i] = gaussianAt(i, kDarkPivot, kSigma16);
  }
  const cv::Mat orig = fused.clone();
  std::vector<cv::Mat> sources = {orig, grays[reference]};
  std::vector<cv::Mat> pair = {weights[0], weights[1]};
  const float maxv = static_cast<float>((1 << bits) - 1);
  forRows(fused.rows, [&](int y) {
    darkShareRow(orig.ptr<int16_t>(y), sources[1].ptr<int16_t>(y), pair[0].ptr<int16_t>(y),
                 pair[1].ptr<int16_t>(y), fused.cols, bits, maxv, t0.data(), t1.data());
  });
  // With four levels requested, refTop lets the reference gray supply the coarsest level only on
  // images whose full depth is at most 4.
  Laplacianblending_lite(sources, pair, fused, bits, 4, 1, pool, true);
  reapplyDelta(fused, orig, log_gray, bits, {.r = 16, .eps = 0.05, .s = 2});
}

void sky_protect_fus(cv::Mat& fused, const cv::Mat& sky_mask, std::vector<cv::Mat>& weights, int bits,
                     int sky_level, mqv::ZiziRad* pool) {
  mqv::StopWatch sw("sky_protect_fus");
  const int maxv = (1 << bits) - 1;
  double n = 0, sum = 0;
  // Equals 1 << bits; as samples are read unsigned, negative ones become 32768 or more and fall
  // out of the mean.
  const int bright = 256 << (bits - 8);
  for (int y = 0; y < fused.rows; ++y) {
    const uint16_t* f = fused.ptr<uint16_t>(y);
    const uint8_t* m = sky_mask.ptr<uint8_t>(y);
    for (int x = 0; x < fused.cols; ++x)
      if (m[x] >= kSkyMaskMin && f[x] < bright) {
        n += 1;
        sum += f[x];
      }
  }
  float gamma = 1.0f;
  // Target over mean: at 10 bits, sky_level 200 and a mean of 640 give 800 / 640 = 1.25. The lower
  // clamp of 1 means a sky above its target is not darkened.
  if (sum > 0 && n > 0)
    gamma = static_cast<float>(static_cast<double>(1 << (bits - 8)) * n * sky_level / sum);
  gamma = std::clamp(gamma, 1.0f, kSkyGammaMax);
  FUSION_LOG(2, "sky_gamma=%f", gamma);
  if (gamma <= kNoGamma) return;

  const cv::Mat orig = fused.clone();
  cv::Mat lifted = fused.clone();
  std::vector<uint16_t> table(size_t{1} << bits);
  {
    mqv::ToneCurve curve(maxv);
    const int target = sky_level << (bits - 8);
    // In that example the curve takes 640 to 800; at the cap of 1.5 it takes 533 to 800.
    curve.addPoint(static_cast<int32_t>(static_cast<float>(target) / gamma), target);
    static_cast<void>(curve.toLUT(table.data()));  // always kOk
  }
  forRows(lifted.rows, [&](int y) { liftRow(lifted.ptr<int16_t>(y), lifted.cols, table.data(), maxv); });
  fusion::claheInPlace(lifted, mqv::Size{1, 1}, bits, mqv::ResidualMode::MEAN_RESIDUAL, 0.6f);
  cv::Mat guided;
  // Has to run before the blend, which overwrites the fused plane that guides the mask here.
  FastGuidedFilter(fused, sky_mask, guided, 16, 0.05, CV_8U, 4);
  std::vector<cv::Mat> pair = {weights[0], weights[1]};
  forRows(fused.rows, [&](int y) {
    skyShareRow(guided.ptr<uint8_t>(y), pair[0].ptr<int16_t>(y), pair[1].ptr<int16_t>(y), fused.cols, maxv);
  });
  std::vector<cv::Mat> sources = {orig, lifted};
  Laplacianblending_lite(sources, pair, fused, bits, 6, 0, pool, false);
  mqv::stopwatch_step(&sw, "Laplacianblending_lite");
  // The default guide skips the filter, so this only limits the change to the range the delta can
  // hold.
  reapplyDelta(fused, orig, cv::Mat(), bits, DeltaGuide{}, &sw);
}

void dark_boost_keep(cv::Mat& fused, const cv::Mat& boost, std::vector<cv::Mat>& weights,
                     const cv::Mat& log_gray, int bits, int dark_level, mqv::ZiziRad* pool) {
  const Table w = fusion::falloffTable(std::clamp(dark_level, 0, 255));
  const float maxv = static_cast<float>((1 << bits) - 1);
  const cv::Mat orig = fused.clone();
  std::vector<cv::Mat> sources = {orig, boost};
  std::vector<cv::Mat> pair = {weights[0], weights[1]};
  forRows(fused.rows, [&](int y) {
    boostShareRow(boost.ptr<int16_t>(y), pair[0].ptr<int16_t>(y), pair[1].ptr<int16_t>(y), fused.cols, bits,
                  maxv, w.data());
  });
  // The blend below overwrites both planes, and the second blend needs the same shares.
  std::vector<cv::Mat> saved = {pair[0].clone(), pair[1].clone()};
  Laplacianblending_lite(sources, pair, fused, bits, 4, 1, pool, true);
  reapplyDelta(fused, orig, log_gray, bits, {.r = 16, .eps = 0.05, .s = 4});
  // The second pass blends the filtered result with the boost again, over two levels at most; the
  // clone is needed because fused is also the output.
  sources[0] = fused.clone();
  Laplacianblending_lite(sources, saved, fused, bits, 2, 1, pool, true);
}

}  // namespace vorta
