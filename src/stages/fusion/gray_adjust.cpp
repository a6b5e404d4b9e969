/*
 * Adjusts 16-bit gray planes in place, either sample by sample or through the CLAHE, Retinex and
 * pyramid-blend routines. The per-pixel loops run in bands of rows, and a row reads and writes
 * only its own samples, so the split does not change the result. Where old values are still needed
 * after an overwrite, as in dro_process and keep_norm_region, they are cloned first.
 */
#include "stages/fusion/gray_adjust.h"

#include "image/imgproc/clahe.h"
#include "image/mqv/stopwatch.h"
#include "stages/fusion/clahe_in_place.h"
#include "stages/fusion/pyramid_blend.h"
#include "stages/fusion/retinex.h"

namespace vorta {
namespace {

constexpr int kNormKeepThreshold = 11840;
constexpr int kMax14 = 16383;
// 4543, the span of normal-exposure values over which its weight falls from 16383 to 0.
constexpr float kNormKeepRamp = static_cast<float>(kMax14 - kNormKeepThreshold);

}  // namespace

void lum_clamp(cv::Mat& img, const std::vector<cv::Mat>& planes) {
  FUSION_CHECK(!planes.empty());
  const cv::Mat& lo = planes.front();
  const cv::Mat& hi = planes.back();
  fusion::parallelRows(0, img.rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* p = img.ptr<int16_t>(y);
      const int16_t* a = lo.ptr<int16_t>(y);
      const int16_t* b = hi.ptr<int16_t>(y);
      // The upper limit is applied last, so it wins where lo exceeds hi.
      for (int x = 0; x < img.cols; ++x) p[x] = std::min(std::max(p[x], a[x]), b[x]);
    }
  });
}

void RawCLAHE(cv::Mat& img, int in_bits, int tiles, int add_res_mode, int clahe_bits, float clip_limit) {
  // For 14 bits in and 16 bits in CLAHE this is 65535 / 16383, about 4.0002, so full scale maps to
  // full scale; a shift by 2 would stop at 65532.
  const double up = static_cast<float>(static_cast<double>((1 << clahe_bits) - 1) / ((1 << in_bits) - 1));
  const double down = static_cast<float>(static_cast<double>((1 << in_bits) - 1) / ((1 << clahe_bits) - 1));
  mqv::StopWatch sw("RawCLAHE -|");
  // Converted in place through a header of the other type, so the pixels stay where they are.
  cv::Mat unsignedView(img.size(), CV_16UC1, img.data, img.step);
  img.convertTo(unsignedView, CV_16UC1, up, 0);
  mqv::stopwatch_step(&sw, "convertTo");
  fusion::claheInPlace(unsignedView, mqv::Size{tiles, tiles}, clahe_bits,
                       static_cast<mqv::ResidualMode>(add_res_mode), clip_limit);
  mqv::stopwatch_step(&sw, "apply");
  unsignedView.convertTo(img, CV_16SC1, down, 0);
  mqv::stopwatch_step(&sw, "convertTo");
}

void dro_process(cv::Mat& img, int bits, int tone_length, int tone_contrast) {
  const cv::Mat orig = img.clone();
  apply_retinex(img, tone_length, tone_contrast, bits);
  fusion::parallelRows(0, img.rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* p = img.ptr<int16_t>(y);
      const int16_t* o = orig.ptr<int16_t>(y);
      for (int x = 0; x < img.cols; ++x) p[x] = std::max(p[x], o[x]);
    }
  });
}

void inverselum(cv::Mat& img, int width, int height, int maxv) {
  fusion::parallelRows(0, height, fusion::pixelStripes(int64_t{width} * height), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      uint16_t* p = img.ptr<uint16_t>(y);
      // Samples must lie in 0..maxv, since a larger one wraps in the cast. Within that range a
      // second call undoes the first, which dehighlight uses.
      for (int x = 0; x < width; ++x) p[x] = static_cast<uint16_t>(maxv - p[x]);
    }
  });
}

void keep_norm_region(cv::Mat& fused, const cv::Mat& gray_norm, std::vector<cv::Mat>& weights,
                      mqv::ZiziRad* pool) {
  std::vector<cv::Mat> srcs = {fused.clone(), gray_norm.clone()};
  // These headers share pixels with weights[0] and weights[1], so the ramp below overwrites the
  // caller's planes.
  std::vector<cv::Mat> pair = {weights[0], weights[1]};
  fusion::parallelRows(0, fused.rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const int16_t* s = srcs[1].ptr<int16_t>(y);
      int16_t* w0 = pair[0].ptr<int16_t>(y);
      int16_t* w1 = pair[1].ptr<int16_t>(y);
      for (int x = 0; x < fused.cols; ++x) {
        int32_t keep = kMax14;
        // The ramp starts at full weight, so there is no step at the threshold: 11840 gives 16383,
        // 14000 gives 2383 / 4543 x 16383 = 8593, and 16383 gives 0. The two weights sum to 16383
        // at each pixel.
        if (s[x] >= kNormKeepThreshold)
          keep = static_cast<int32_t>(static_cast<float>(kMax14 - s[x]) / kNormKeepRamp *
                                      static_cast<float>(kMax14));
        w1[x] = static_cast<int16_t>(keep);
        w0[x] = static_cast<int16_t>(kMax14 - keep);
      }
    }
  });
  // Taken before the first blend, so the second one starts from the computed ramp whatever the
  // first leaves in pair.
  std::vector<cv::Mat> saved = {pair[0].clone(), pair[1].clone()};
  Laplacianblending_lite(srcs, pair, fused, 14, 8, 1, pool, false);
  // The first blend's result takes the place of the normal exposure as the second blend's source.
  fused.copyTo(srcs[1]);
  Laplacianblending_lite(srcs, saved, fused, 14, 6, 1, pool, false);
}

void gray16_scale(cv::Mat& img, int width, int height, float scale) {
  // Rounded to the nearest 1/1024: a scale of 1.5 gives 1536, so 1000 becomes 1500 and 50000 would
  // become 75000 and is held at 65535. The 64-bit product keeps large scales from overflowing.
  const int64_t q = static_cast<int64_t>(static_cast<double>(scale * 1024.0f) + 0.5);
  if (img.empty()) return;
  const int rows = std::min(height, img.rows);
  const int cols = std::min(width, img.cols);
  fusion::parallelRows(0, rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      uint16_t* p = img.ptr<uint16_t>(y);
      for (int x = 0; x < cols; ++x)
        p[x] = static_cast<uint16_t>(q < 0 ? 0 : std::min<int64_t>((q * p[x]) >> 10, 65535));
    }
  });
}

}  // namespace vorta
