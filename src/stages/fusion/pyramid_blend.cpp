/*
 * Fuses several exposures of 16-bit planes into one with Laplacian pyramids. The blends share one
 * path: build a Gaussian pyramid for each image and weight plane, form the weighted detail per
 * level, settle the coarsest level, then collapse from coarse to fine. Weight pyramid 0 carries
 * the running result and weight pyramid 1 is scratch during the collapse, so whatever needs the
 * original weights has to read them before the detail step. The exposure fusion also adjusts
 * coarse levels by a gain and offset and damps detail under a halo map on the way down.
 */
#include "stages/fusion/pyramid_blend.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>

#include "image/mqv/stopwatch.h"
#include "stages/fusion/exposure_weights.h"
#include "stages/fusion/image16_ops.h"
#include "stages/fusion/pyramid_stripes.h"

namespace vorta {
namespace {

using Pyramid = std::vector<cv::Mat>;

constexpr const char* kTimerTitle = "Laplacianblending -|||||";

// The detail scale of a blend stays 1 until a level's gain lowers it.
constexpr int kHaloLevel = 17;
constexpr int kAdjustMinPixels = 100;

// The inputs' checks, reported under the blend that was called.
void checkInputs(const std::vector<cv::Mat>& pImgArray, const std::vector<cv::Mat>& pWeightmask,
                 const char* function) {
  // Two weight planes are the minimum because the collapse writes its up-sampled levels into the
  // second weight pyramid.
  FUSION_ASSERT(pImgArray.size() >= 2, "pImgArray.size() >= 2", function);
  FUSION_ASSERT(pWeightmask.size() >= 2, "pWeightmask.size() >= 2", function);
  static_assert(CV_16S == 3);  // the checks name the depth by its number
  FUSION_ASSERT(pImgArray[0].depth() == 3, "pImgArray[0].depth() == 3", function);
  FUSION_ASSERT(pWeightmask[0].depth() == 3, "pWeightmask[0].depth() == 3", function);
}

// Zero, negative or too large requests fall back to the full depth: with a full depth of 8, 4
// gives 4, while 0 and 9 give 8.
int blendDepth(const cv::Mat& image, int levels) {
  const int full = fusion::fullPyramidDepth(std::max(image.rows, image.cols));
  return levels > 0 && levels < full ? levels : full;
}

// Each level's rows go in stripes on the pool, one pyramid after another.
void buildPyramids(std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights, int maxlevels,
                   std::vector<Pyramid>& p, std::vector<Pyramid>& w) {
  const size_t n = images.size();
  p.resize(n);
  w.resize(n);
  for (size_t j = 0; j < n; ++j) {
    fusion::buildPyramidRows(images[j], p[j], maxlevels - 1);
    fusion::buildPyramidRows(weights[j], w[j], maxlevels - 1);
  }
}

// F[l] = sum over frames of ((P_j[l] - up(P_j[l + 1])) * W_j[l]) >> bits, written over W_0[l].
void fuseDetail(std::vector<Pyramid>& p, std::vector<Pyramid>& w, int maxlevels, int bits) {
  const int n = static_cast<int>(p.size());
  for (int l = 0; l + 1 < maxlevels; ++l) {
    cv::Mat up(p[0][l].size(), CV_16SC1);
    // The size is passed because odd sizes do not survive a round trip: a width of 5 reduces to 3,
    // and 3 would double to 6.
    fusion::pyrUpRows(p[0][l + 1], up, up.size());
    // Frame 0 has to go first: this call reads its weight plane and replaces it with the first
    // term of the sum, to which the other frames add.
    calc_diff_weight_image16s(p[0][l], up, w[0][l], bits, w[0][l]);
    for (int j = 1; j < n; ++j) {
      fusion::pyrUpRows(p[j][l + 1], up, up.size());
      calc_diff_weight_add_image16s(p[j][l], up, w[j][l], bits, w[0][l]);
    }
  }
}

void blendTop(std::vector<Pyramid>& p, std::vector<Pyramid>& w, int top, int bits) {
  std::vector<cv::Mat> pt, wt;
  for (size_t j = 0; j < p.size(); ++j) {
    pt.push_back(p[j][top]);
    wt.push_back(w[j][top]);
  }
  calc_mul_image16s(pt, wt, w[0][top], bits);
}

// G[l] = F[l] + up(G[l + 1]); the up-sampled level goes into W_1[l].
void collapseLevel(std::vector<Pyramid>& w, int l) {
  // Level l + 1 must be finished already, which is why the callers count down. By then fuseDetail
  // and blendTop have used the weights that this overwrites.
  fusion::pyrUpRows(w[0][l + 1], w[1][l], w[0][l].size());
  calc_add_image16s(w[1][l], w[0][l], w[0][l]);
}

void clampLevel(cv::Mat& level, int maxv) {
  const int cols = level.cols;
  fusion::parallelRows(0, level.rows, fusion::pixelStripes(level.total()), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* row = level.ptr<int16_t>(y);
      for (int x = 0; x < cols; ++x) row[x] = static_cast<int16_t>(std::clamp<int>(row[x], 0, maxv));
    }
  });
}

// The base level clamped to the bit depth, in place and into out, in stripes of rows.
void finish(cv::Mat& fusedBase, cv::Mat& out, int bits) {
  const int maxv = (1 << bits) - 1;
  out.create(fusedBase.size(), fusedBase.type());
  const int cols = fusedBase.cols;
  fusion::parallelRows(0, fusedBase.rows, fusion::pixelStripes(fusedBase.total()), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* row = fusedBase.ptr<int16_t>(y);
      int16_t* o = out.ptr<int16_t>(y);
      for (int x = 0; x < cols; ++x) row[x] = static_cast<int16_t>(std::clamp<int>(row[x], 0, maxv));
      // out may already be the same buffer as the base; the clamp in place has then done the job.
      if (o != row) std::copy_n(row, cols, o);
    }
  });
}

}  // namespace

void Laplacianblending_lite(std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights, cv::Mat& out,
                            int bits, int levels, int ref, mqv::ZiziRad*, bool refTop) {
  mqv::StopWatch sw(kTimerTitle);
  checkInputs(images, weights, __func__);
  const int full = fusion::fullPyramidDepth(std::max(images[0].rows, images[0].cols));
  const int maxlevels = blendDepth(images[0], levels);
  std::vector<Pyramid> p, w;
  buildPyramids(images, weights, maxlevels, p, w);
  mqv::stopwatch_step(&sw, "buildPyramid");
  fuseDetail(p, w, maxlevels, bits);
  mqv::stopwatch_step(&sw, "buildDiffPyramid and fusionDiff");
  const int top = maxlevels - 1;
  // A depth below the full one makes refTop ineffective: with a full depth of 8 and levels 4, the
  // top is blended by weight. Otherwise frame ref sets the coarse brightness, while the weights
  // still mix the detail.
  if (refTop && maxlevels == full) {
    p[ref][top].copyTo(w[0][top]);
  } else {
    blendTop(p, w, top, bits);
  }
  mqv::stopwatch_step(&sw, "Maxlevel Layer Gray Fusion");
  for (int l = maxlevels - 2; l >= 0; --l) collapseLevel(w, l);
  finish(w[0][0], out, bits);
}

void Laplacianblending_lite_2(std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights, cv::Mat& out,
                              int bits, int levels, int ref, mqv::ZiziRad*) {
  mqv::StopWatch sw(kTimerTitle);
  checkInputs(images, weights, __func__);
  const int maxlevels = blendDepth(images[0], levels);
  std::vector<Pyramid> p, w;
  buildPyramids(images, weights, maxlevels, p, w);
  mqv::stopwatch_step(&sw, "buildPyramid");
  // The weights must be saved first: fuseDetail overwrites pyramid 0 and the collapse overwrites
  // pyramid 1, and ref may name either.
  Pyramid refImage(maxlevels), refWeight(maxlevels);
  for (int l = 0; l < maxlevels; ++l) {
    p[ref][l].copyTo(refImage[l]);
    w[ref][l].copyTo(refWeight[l]);
  }
  fuseDetail(p, w, maxlevels, bits);
  blendTop(p, w, maxlevels - 1, bits);
  mqv::stopwatch_step(&sw, "Maxlevel Layer Gray Fusion");
  for (int l = maxlevels - 2; l >= 0; --l) {
    collapseLevel(w, l);
    // A pull at level l reaches the finer levels through the next up-sampling, so levels 0 and 1
    // need no step of their own.
    if (l >= 2 && refImage[l].total() > kAdjustMinPixels)
      calc_mul_data16s_scale(w[0][l], refImage[l], refWeight[l], w[0][l], bits, 0.5f);
  }
  finish(w[0][0], out, bits);
}

void calc_black_halo_region(const cv::Mat& weight, const cv::Mat& image, cv::Mat& halo, int bits) {
  halo.create(image.size(), CV_8UC1);
  halo.setTo(0);
  const int threshold = 15 << (bits - 8);
  const int rows = image.rows;
  const int cols = image.cols;
  auto gradient = [](const cv::Mat& m, int r, int x) {
    const int gx = std::abs(m.ptr<int16_t>(r)[x + 1] - m.ptr<int16_t>(r)[x - 1]);
    const int gy = std::abs(m.ptr<int16_t>(r + 1)[x] - m.ptr<int16_t>(r - 1)[x]);
    return std::max(gx, gy);
  };
  // Fewer than three rows leave no interior, so the map stays zero.
  if (rows < 3) return;
  fusion::parallelRows(1, rows - 1, fusion::pixelStripes(int64_t{rows} * cols), [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      uint8_t* out = halo.ptr<uint8_t>(r);
      for (int x = 1; x < cols - 1; ++x) {
        const int gi = gradient(image, r, x);
        const int gw = gradient(weight, r, x);
        // At 10 bits the threshold is 60: gradients of 50 and 100 miss the double test and give
        // 150 >> 3 = 18, while 61 and 61 give 255.
        out[x] = gi > threshold && gw > threshold ? 255 : static_cast<uint8_t>((gi + gw) >> 3);
      }
    }
  });
}

namespace {

// The level's statistics: the share of negative samples, and the mean excess above 90 % of full
// scale over 1.33 x full scale.
void calc_axb_coef(const cv::Mat& level, int maxv, float& negFrac, float& excessRatio) {
  // The excess is averaged over the bright samples, not over the level, so a lone bright sample at
  // full scale counts like a large clipped area: at 10 bits, (1023 - 920.7) / 1360.59 is about
  // 0.075.
  const float maxvF = static_cast<float>(maxv);
  const float highThreshold = maxvF * 0.9f;
  int64_t negatives = 0;
  int64_t count = 0;
  double excess = 0.0;
  for (int y = 0; y < level.rows; ++y) {
    const int16_t* row = level.ptr<int16_t>(y);
    for (int x = 0; x < level.cols; ++x) {
      const float v = row[x];
      negatives += row[x] < 0;
      if (v > highThreshold) {
        excess += v - highThreshold;
        ++count;
      }
    }
  }
  negFrac = static_cast<float>(negatives) / static_cast<float>(level.total());
  // The 0.01 keeps the divisor above zero when no sample is bright; the ratio is then 0.
  excessRatio =
      static_cast<float>(excess / (static_cast<double>(maxvF * 1.33f * static_cast<float>(count)) + 0.01));
}

}  // namespace

float axb_adjustFusion_face(cv::Mat& level, int bits, int levelIndex, int topDetailLevel, float& fa,
                            float& fb, CurveShape curve, const float* blendTable) {
  const int maxv = (1 << bits) - 1;
  const float maxvF = static_cast<float>(maxv);
  float negFrac = 0.0f, excessRatio = 0.0f;
  calc_axb_coef(level, maxv, negFrac, excessRatio);

  // The measured shares are capped at 0.05 before the host's terms apply; the outer max keeps pow
  // from getting a negative base.
  const float base = std::max(std::min(negFrac, 0.05f) + curve.curve_shadow * 0.001f, 0.0f);
  const float hi = std::max(std::min(excessRatio, 0.05f) - curve.curve_highlight * 0.001f, 0.0f);
  // With neutral curve terms and both shares at the cap, fa is about 1 - 0.091 - 0.067 = 0.84, and
  // fb at 10 bits is 0.05 x 1023 = 51. Without negative or bright samples fa is 1 and fb 0.
  fa = 1.0f - std::pow(base, 0.8f) - std::pow(hi, 0.9f);
  fb = std::min(std::pow(base, curve.fb_gamma), 0.2f) * maxvF;
  FUSION_LOG(2, "maxlevel=%d,level=%02d,fa=%f,fb=%f", topDetailLevel, levelIndex, fa, fb);

  const int32_t faQ = static_cast<int32_t>(static_cast<double>(fa * 4096.0f) + 0.5);
  const int32_t fbQ = static_cast<int32_t>(static_cast<double>(fb * 4096.0f) + 0.5);
  const int shift = bits - 8;
  const float offset = fb;
  fusion::parallelRows(0, level.rows, fusion::pixelStripes(level.total()), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* row = level.ptr<int16_t>(y);
      for (int x = 0; x < level.cols; ++x) {
        const int32_t v = row[x];
        // x0 takes the offset alone, x1 the gain and the offset; the table, read at the 8-bit
        // level of x0, decides how far the result moves from x0 to x1. Clamping x0 first keeps
        // that index within 0..255.
        const int32_t x0 = std::clamp(static_cast<int32_t>(offset + static_cast<float>(v)), 0, maxv);
        const int32_t t = faQ * v + fbQ;
        const int32_t x1 = t < 0 ? 0 : std::min(t >> 12, maxv);
        const int32_t a = static_cast<int32_t>(blendTable[x0 >> shift] * 255.0f);
        row[x] = static_cast<int16_t>(((255 - a) * x0 + a * x1 + 128) >> 8);
      }
    }
  });
  return fa;
}

void Laplacianblending_se(std::vector<cv::Mat>& images, std::vector<cv::Mat>& weights, cv::Mat& out,
                          const cv::Mat& portraitMask, int bits, bool clamp, int levelOption,
                          int levelReduction, CurveShape curve, mqv::ZiziRad*) {
  mqv::StopWatch sw(kTimerTitle);
  checkInputs(images, weights, __func__);
  const int n = static_cast<int>(images.size());
  // The mask's pixels are not read: its presence costs one pyramid level and selects 224 instead
  // of 176 for the weight table.
  const bool portrait = !portraitMask.empty();
  const int maxv = (1 << bits) - 1;
  const int maxlevels = fusion::fullPyramidDepth(std::max(images[0].rows, images[0].cols)) - levelReduction -
                        (portrait ? 1 : 0);
  FUSION_ASSERT(maxlevels >= 2, "maxlevels >= 2", __func__);
  const int start = levelOption >= 1 ? 2 : 3;
  FUSION_ASSERT(maxlevels >= start, "maxlevels >= start", __func__);
  out.create(images[0].size(), CV_16SC1);

  std::vector<Pyramid> p, w;
  buildPyramids(images, weights, maxlevels, p, w);
  mqv::stopwatch_step(&sw, "buildPyramid");

  // The halo map comes from the second-longest exposure as its pyramids were built.
  Pyramid halo(maxlevels);
  // This has to precede fuseDetail: with two frames n - 2 is 0, whose weight pyramid the fusion
  // overwrites. The map begins at start - 1 because adjusting level l damps the detail of level l
  // - 1.
  if (portrait)
    calc_black_halo_region_portrait(w[n - 2][start - 1], p[n - 2][start - 1], halo[start - 1], bits);
  else
    calc_black_halo_region(w[n - 2][start - 1], p[n - 2][start - 1], halo[start - 1], bits);
  // The 5 x 5 mean drops isolated hits: one 255 among zeros becomes 10, under kHaloLevel, while
  // two become 20 and pass.
  cv::boxFilter(halo[start - 1], halo[start - 1], CV_8U, cv::Size(5, 5), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  for (int l = start; l < maxlevels; ++l) fusion::pyrDownRows(halo[l - 1], halo[l]);

  fuseDetail(p, w, maxlevels, bits);
  mqv::stopwatch_step(&sw, "buildDiffPyramid and fusionDiff");
  mqv::stopwatch_step(&sw, "buildPortraitPyramid");  // the halo map came with the pyramids
  blendTop(p, w, maxlevels - 1, bits);
  mqv::stopwatch_step(&sw, "Maxlevel Layer Gray Fusion");
  mqv::stopwatch_step(&sw, "GenerateExpFpTable_pTable_face");

  std::array<float, kWeightTableSize> table;
  build_gauss_weight_table(table.data(), portrait ? 224 : 176, static_cast<int>(FallOff::kBelowPivot), 64.0f);
  mqv::stopwatch_step(&sw, "GenerateExpFpTable");

  // The gain accumulates on the way down: 0.85 at two levels takes 1023 to 869 and then to 738.
  int32_t detailScale = maxv;
  for (int l = maxlevels - 2; l >= 0; --l) {
    collapseLevel(w, l);
    cv::Mat& g = w[0][l];
    if (l >= start && static_cast<int>(g.total()) > kAdjustMinPixels) {
      float fa = 1.0f, fb = 0.0f;
      axb_adjustFusion_face(g, bits, l, maxlevels - 2, fa, fb, curve, table.data());
      detailScale = static_cast<int32_t>(fa * static_cast<float>(detailScale));
      // The next finer level still holds bare detail here, as its collapse comes in the next pass,
      // so the scaling weakens detail without darkening the coarse image under it.
      cv::Mat& finer = w[0][l - 1];
      const cv::Mat& haloFiner = halo[l - 1];
      const int32_t scale = detailScale;
      fusion::parallelRows(0, finer.rows, fusion::pixelStripes(finer.total()), [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
          int16_t* d = finer.ptr<int16_t>(y);
          const uint8_t* h = haloFiner.ptr<uint8_t>(y);
          for (int x = 0; x < finer.cols; ++x)
            if (h[x] >= kHaloLevel) d[x] = static_cast<int16_t>((d[x] * scale) >> bits);
        }
      });
    }
    // An adjusted level is already in range, so this matters for levels that skip the adjustment.
    // With clamp false, out can keep values outside 0..maxv.
    if (clamp) clampLevel(g, maxv);
  }
  mqv::stopwatch_step(&sw, "axb_adjustFusion_face");
  w[0][0].copyTo(out);
}

}  // namespace vorta
