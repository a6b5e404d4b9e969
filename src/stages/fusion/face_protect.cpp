/*
 * Matches the brightness of faces in the fused gray to extra gray planes and draws the soft ring
 * along the face border. face_keep_adjust runs one face_protect pass per extra plane, each
 * starting from the gray the pass before left, and then the optional pull towards the face-curve
 * image. A pass measures a gamma, makes a tone table of it, builds two sources and two weight
 * planes and blends them back into the fused gray, after which two of the modes blend once more.
 * The caller's first two weight planes are scratch and are overwritten by a pass that blends.
 */
#include "stages/fusion/face_protect.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>

#include "image/imgproc/mask_morphology.h"
#include "image/imgproc/tone_curve.h"
#include "image/mqv/stopwatch.h"
#include "stages/fusion/guided_filter.h"
#include "stages/fusion/level_tables.h"
#include "stages/fusion/pyramid_blend.h"
#include "stages/fusion/region_protect.h"

namespace vorta {
namespace {

constexpr int kFaceMaskMin = 33;
constexpr int kBlockRows = 6;
constexpr int kBlockCols = 8;
constexpr int kOutlineIterations = 16;

void box(cv::Mat& m, int size) {
  cv::boxFilter(m, m, -1, cv::Size(size, size), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
}

struct FaceGamma {
  int mean8 = 0;  ///< the face's mean level in `fused`, 8-bit scale
  float gamma = 1.0f;
};

// The face pixels (weight at least 33) below 250 on the 8-bit scale: the ratio of their sums in g and
// in `fused` gives the gamma, halved towards 1 and limited to 0.66..1.5.
FaceGamma faceGamma(const cv::Mat& fused, const cv::Mat& g, const cv::Mat& faceWeight, int bits) {
  double n = 0, s1 = 0, s2 = 0;
  // The limit, 1000 at 10 bits, is tested on g alone, so a pixel counts by the extra plane's level
  // however bright it is in fused.
  const int bright = 250 << (bits - 8);
  for (int y = 0; y < fused.rows; ++y) {
    const uint16_t* gp = g.ptr<uint16_t>(y);
    const uint16_t* fp = fused.ptr<uint16_t>(y);
    const uint8_t* m = faceWeight.ptr<uint8_t>(y);
    for (int x = 0; x < fused.cols; ++x)
      if (gp[x] < bright && m[x] >= kFaceMaskMin) {
        n += 1;
        s1 += gp[x];
        s2 += fp[x];
      }
  }
  FaceGamma f;
  float ratio = 1.0f;
  if (n > 0) {
    f.mean8 = static_cast<int>(s2 / n) >> (bits - 8);
    // Without a counted pixel the ratio stays 1 and so does the gamma, which makes face_protect
    // return early.
    ratio = s2 > 0 ? static_cast<float>(s1 / s2) : 1.0f;
  }
  // A ratio of 1.5 gives a gamma of 1.25; a ratio of 3 would give 2 and is held at 1.5.
  f.gamma = std::clamp((ratio - 1.0f) * 0.5f + 1.0f, 0.66f, 1.5f);
  return f;
}

// The tone curve that moves the face's mean level by the face gamma, 2^bits entries.
std::vector<uint16_t> faceToneTable(const FaceGamma& face, int bits) {
  const int maxv = (1 << bits) - 1;
  std::vector<uint16_t> table(size_t{1} << bits);
  mqv::ToneCurve curve(maxv);
  // At 10 bits a mean8 of 100 with gamma 1.25 adds the point (400, 500).
  const int x = face.mean8 << (bits - 8);
  curve.addPoint(x, static_cast<int32_t>(static_cast<float>(x) * face.gamma));
  static_cast<void>(curve.toLUT(table.data()));  // always kOk
  // The curve may pass above the maximum where the gamma exceeds 1.
  for (auto& v : table) v = static_cast<uint16_t>(std::min<int>(v, maxv));
  return table;
}

// Per-block values 0..128 from each block's count of pixels that the face curve drives near white:
// 128 for the fewest, 0 from a quarter of the range up; bilinear between block corners.
cv::Mat nearWhiteBlockMask(const cv::Mat& src, const std::vector<uint16_t>& table, int maxv) {
  const int rows = src.rows, cols = src.cols;
  cv::Mat out(rows, cols, CV_8UC1, cv::Scalar(0));
  if (rows < kBlockRows || cols < kBlockCols) return out;  // blocks would be empty
  // The division drops up to 5 rows and 7 columns at the far edges. They are left out of the
  // counts but still get interpolated values below.
  const int bh = rows / kBlockRows, bw = cols / kBlockCols;
  std::array<std::array<int32_t, 256>, kBlockRows * kBlockCols> hist{};
  for (int y = 0; y < kBlockRows * bh; ++y) {
    const int16_t* p = src.ptr<int16_t>(y);
    for (int x = 0; x < kBlockCols * bw; ++x) {
      // A bin spans 64 levels, so bins 252 to 255 hold curve outputs from 16128 up. The clamp
      // keeps negative or too large samples inside the table.
      const int bin = std::min(table[std::clamp<int>(p[x], 0, maxv)] >> 6, 255);
      ++hist[(y / bh) * kBlockCols + x / bw][bin];
    }
  }
  std::array<int32_t, kBlockRows * kBlockCols> count{};
  int32_t cmin = bw * bh, cmax = 0;
  for (size_t b = 0; b < count.size(); ++b) {
    count[b] = hist[b][252] + hist[b][253] + hist[b][254] + hist[b][255];
    cmin = std::min(cmin, count[b]);
    cmax = std::max(cmax, count[b]);
  }
  // Equal counts would divide by zero; with a range of 1 every block gets 128. With counts from 0
  // to 400, a count of 50 gives 128 - 64 = 64 and a count of 100 already gives 0.
  const int32_t range = cmax == cmin ? 1 : cmax - cmin;
  std::array<int32_t, kBlockRows * kBlockCols> value{};
  for (size_t b = 0; b < count.size(); ++b)
    value[b] = std::clamp(128 - ((count[b] - cmin) * 512) / range, 0, 128);
  for (int y = 0; y < rows; ++y) {
    // A block's value sits at its top-left corner. In the last block row by1 equals by, so top and
    // bottom are equal and their weights always add up to bh, even in leftover rows where fy
    // exceeds bh. Columns work the same way.
    const int by = std::min(y / bh, kBlockRows - 1), fy = y - by * bh, by1 = std::min(by + 1, kBlockRows - 1);
    uint8_t* o = out.ptr<uint8_t>(y);
    for (int x = 0; x < cols; ++x) {
      const int bx = std::min(x / bw, kBlockCols - 1), fx = x - bx * bw,
                bx1 = std::min(bx + 1, kBlockCols - 1);
      const int64_t top =
          int64_t{value[by * kBlockCols + bx]} * (bw - fx) + int64_t{value[by * kBlockCols + bx1]} * fx;
      const int64_t bottom =
          int64_t{value[by1 * kBlockCols + bx]} * (bw - fx) + int64_t{value[by1 * kBlockCols + bx1]} * fx;
      o[x] = static_cast<uint8_t>(
          std::clamp<int64_t>((top * (bh - fy) + bottom * fy) / (int64_t{bw} * bh), 0, 255));
    }
  }
  return out;
}

// M = max(min(2 M, 255), block mask): the face weight, widened where the curve drives few pixels white.
void raiseByBlockMask(cv::Mat& M, const cv::Mat& blockMask) {
  fusion::forRows(M.rows, [&](int y) {
    uint8_t* m = M.ptr<uint8_t>(y);
    const uint8_t* b = blockMask.ptr<uint8_t>(y);
    for (int x = 0; x < M.cols; ++x)
      m[x] = static_cast<uint8_t>(std::max(std::min(2 * m[x], 255), int{b[x]}));
  });
}

// Portrait masks: P becomes a soft band along the face border; the returned core is a soft core of
// the face.
cv::Mat portraitBandAndCore(const cv::Mat& fused, cv::Mat& P) {
  cv::Mat core;
  FastGuidedFilter(fused, P, P, 8, 10.0, CV_8U, 4);
  cv::threshold(P, P, 127, 255, cv::THRESH_BINARY);
  // The core must be taken from the binary mask before the next blur overwrites P.
  cv::boxFilter(P, core, -1, cv::Size(15, 15), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  box(P, 11);
  fusion::forRows(P.rows, [&](int y) {
    uint8_t* c = core.ptr<uint8_t>(y);
    uint8_t* p = P.ptr<uint8_t>(y);
    for (int x = 0; x < P.cols; ++x) {
      // The core keeps pixels with at least 221 of the 225 mask pixels around them set. The band
      // takes those with 3 to 118 of 121 set, so windows wholly inside or outside the face drop
      // out.
      if (c[x] <= 249) c[x] = 0;
      p[x] = p[x] >= 6 && p[x] <= 249 ? 255 : 0;
    }
  });
  box(P, 3);
  box(core, 7);
  return core;
}

// S0 takes the face curve, twice with strength a from M (weakened under the sky), outside the band P;
// W1 takes the plane weight of S1 inside the band, W0 the rest.
void curvedSourceAndWeights(std::vector<cv::Mat>& S, std::vector<cv::Mat>& W, const cv::Mat& M,
                            const cv::Mat& P, const cv::Mat& sky_mask, const std::vector<uint16_t>& toneTable,
                            const std::array<float, 256>& plane, int bits) {
  const int maxv = (1 << bits) - 1;
  const bool sky = !sky_mask.empty();
  fusion::forRows(S[0].rows, [&](int y) {
    const uint8_t* m = M.ptr<uint8_t>(y);
    const uint8_t* p = P.ptr<uint8_t>(y);
    int16_t* s0 = S[0].ptr<int16_t>(y);
    const int16_t* s1p = S[1].ptr<int16_t>(y);
    int16_t* w0 = W[0].ptr<int16_t>(y);
    int16_t* w1 = W[1].ptr<int16_t>(y);
    for (int x = 0; x < S[0].cols; ++x) {
      // The strength runs from 31 at mask 0 to 255 at mask 255, so the curve acts a little even
      // outside the face.
      int a = (7 * m[x] + 255) >> 3;
      // A sky value of 255 brings the strength to 0, and one of 128 takes 255 down to 127.
      if (sky && sky_mask.ptr<uint8_t>(y)[x]) a = (a * (255 - sky_mask.ptr<uint8_t>(y)[x]) + 128) >> 8;
      const int v = std::clamp<int>(s0[x], 0, maxv);
      const int t = toneTable[v];
      const int b1 = (a * t + (255 - a) * v) >> 8;
      const int b2 = (a * b1 + (255 - a) * v) >> 8;
      s0[x] = static_cast<int16_t>((p[x] * v + (255 - p[x]) * b2 + 128) >> 8);
      // Doubling p lets the plane weight apply in full from p = 128 up, while p = 64 passes about
      // half of it. The level comes from S1, so the extra plane's own bright pixels decide where
      // it fades.
      const float w =
          plane[fusion::level8(s1p[x], bits)] * static_cast<float>(std::min(2 * p[x], 255)) / 255.0f;
      w1[x] = static_cast<int16_t>(w * static_cast<float>(maxv));
      w0[x] = static_cast<int16_t>((1.0f - w) * static_cast<float>(maxv));
    }
  });
}

// Mode 1: a two-level blend with the saved weights, its change against S0 smoothed by the log gray,
// mixed into the face core.
void smoothFaceCore(cv::Mat& fused, std::vector<cv::Mat>& S, std::vector<cv::Mat>& saved, const cv::Mat& core,
                    const cv::Mat& log_gray, int bits, mqv::ZiziRad* pool) {
  cv::Mat R(fused.size(), CV_16SC1);
  Laplacianblending_lite(S, saved, R, bits, 2, 1, pool, true);
  reapplyDelta(R, S[0], log_gray, bits, {.r = 16, .eps = 10.0, .s = 4});
  fusion::forRows(fused.rows, [&](int y) {
    const uint8_t* c = core.ptr<uint8_t>(y);
    const int16_t* r = R.ptr<int16_t>(y);
    int16_t* f = fused.ptr<int16_t>(y);
    for (int x = 0; x < fused.cols; ++x) {
      // This maps 0..255 to 0..128, so a core of 255 takes R entirely and a core of 0 leaves fused
      // as it was.
      const int a = (c[x] + 1) >> 1;
      f[x] = static_cast<int16_t>((a * r[x] + (128 - a) * f[x]) >> 7);
    }
  });
}

// Mode 0: outside the face, a third blend favours S0 wherever the first blend brightened it, fully
// from a brightening of 16 on the 8-bit scale; its change is re-applied against S0.
void limitBrightening(cv::Mat& fused, std::vector<cv::Mat>& S, std::vector<cv::Mat>& W, const cv::Mat& P,
                      const cv::Mat& log_gray, int bits, mqv::ZiziRad* pool) {
  const int maxv = (1 << bits) - 1;
  const float full = static_cast<float>(16 << (bits - 8));
  for (int y = 0; y < fused.rows; ++y) {
    const int16_t* f = fused.ptr<int16_t>(y);
    const int16_t* b = S[0].ptr<int16_t>(y);
    const uint8_t* p = P.ptr<uint8_t>(y);
    int16_t* w0 = W[0].ptr<int16_t>(y);
    int16_t* w1 = W[1].ptr<int16_t>(y);
    for (int x = 0; x < fused.cols; ++x) {
      // Pixels the first blend darkened count as 0 and give S0 no weight. At 10 bits full is 64,
      // so a brightening of 32 gives S0 half the weight where p is 0 and a quarter where p is 128.
      const float d = static_cast<float>(std::clamp(f[x] - b[x], 0, maxv));
      const float w = std::min(d / full, 1.0f) * static_cast<float>(256 - p[x]) / 256.0f;
      w0[x] = static_cast<int16_t>(w * static_cast<float>(maxv));
      w1[x] = static_cast<int16_t>((1.0f - w) * static_cast<float>(maxv));
    }
  }
  // The blend writes into fused, so its second source has to be a separate copy.
  S[1] = fused.clone();
  Laplacianblending_lite_2(S, W, fused, bits, 4, 0, pool);
  reapplyDelta(fused, S[0], log_gray, bits, {.r = 16, .eps = 0.05, .s = 2});
}

}  // namespace

void faceCurvePull(cv::Mat& fused, const cv::Mat& face_mask, const cv::Mat& face_img, int threshold,
                   int bits) {
  const auto table = fusion::falloffTable(std::clamp(threshold, 0, 256));
  fusion::forRows(fused.rows, [&](int y) {
    const uint8_t* m = face_mask.ptr<uint8_t>(y);
    const uint16_t* f = face_img.ptr<uint16_t>(y);
    uint16_t* v = fused.ptr<uint16_t>(y);
    for (int x = 0; x < fused.cols; ++x) {
      // The level is that of the face-curve image, not of fused. With a table weight of 0.5 and a
      // mask of 128, a is 64, and v = 400 with f = 800 gives 500.
      const int a = static_cast<int>(
          static_cast<double>(table[fusion::level8(f[x], bits)] * static_cast<float>(m[x])) + 0.5);
      v[x] = static_cast<uint16_t>(((256 - a) * v[x] + a * f[x] + 128) >> 8);
    }
  });
}

void face_protect(cv::Mat& fused, const cv::Mat& faceWeight, const cv::Mat& face_mask,
                  const cv::Mat& sky_mask, std::vector<cv::Mat>& grays, std::vector<cv::Mat>& weights,
                  int bits, int k, const cv::Mat& log_gray, mqv::ZiziRad* pool, const FaceTuning& tuning) {
  const cv::Mat& g = grays[k];
  const FaceGamma face = faceGamma(fused, g, faceWeight, bits);
  FUSION_LOG(2, "face_gamma=%f", face.gamma);
  // A face that already matches costs no blend, and both fused and the weight planes stay
  // untouched.
  if (std::abs(face.gamma - 1.0f) <= 0.001f) return;

  const auto plane = fusion::falloffTable(std::clamp(tuning.bright_level, 0, 256));
  const std::vector<uint16_t> toneTable = faceToneTable(face, bits);
  // S[0] is rewritten with the face curve while fused receives the blend, so both sources are
  // copies and the extra plane keeps its values.
  std::vector<cv::Mat> S = {fused.clone(), g.clone()};
  std::vector<cv::Mat> W = {weights[0], weights[1]};  // the caller's planes serve as scratch
  cv::Mat M = faceWeight.clone();
  cv::Mat P = face_mask.clone();
  // This has to come before curvedSourceAndWeights, because the block counts apply the tone table
  // to S[0] and would otherwise see the curve twice.
  raiseByBlockMask(M, nearWhiteBlockMask(S[0], toneTable, (1 << bits) - 1));
  const FaceMode mode = static_cast<FaceMode>(tuning.mode);
  // Only portrait mode narrows P to the border band. In the other modes P remains the whole face
  // mask, so S1 is weighted across the entire face.
  const cv::Mat core = mode == FaceMode::kPortrait ? portraitBandAndCore(fused, P) : cv::Mat();
  curvedSourceAndWeights(S, W, M, P, sky_mask, toneTable, plane, bits);

  std::vector<cv::Mat> saved;
  // Copied before the first blend, so that smoothFaceCore gets the weights as
  // curvedSourceAndWeights made them, whatever that blend does to W.
  if (mode == FaceMode::kPortrait) saved = {W[0].clone(), W[1].clone()};
  // Later passes use fewer levels but never under 4: a depth of 6 gives 6, 5, 4 and 4 for k = 0 to
  // 3.
  Laplacianblending_lite(S, W, fused, bits, std::max(tuning.blend_levels - k, 4), 1, pool, true);
  if (mode == FaceMode::kPortrait)
    smoothFaceCore(fused, S, saved, core, log_gray, bits, pool);
  else if (mode == FaceMode::kLimitBrightening)
    limitBrightening(fused, S, W, P, log_gray, bits, pool);
}

void face_keep_adjust(cv::Mat& fused, cv::Mat& face_result, const cv::Mat& face_mask,
                      std::vector<cv::Mat>& extra_grays, const cv::Mat& face_img, const cv::Mat& sky_mask,
                      const cv::Mat& log_gray, std::vector<cv::Mat>& weights, int bits,
                      const Tuning_Param* tuning, const FaceTuning& face, mqv::ZiziRad* pool) {
  mqv::StopWatch sw("face_keep_adjust process");
  const cv::Mat plain = face_mask.clone();
  cv::Mat faceWeight = face_mask.clone();
  // Here the filtered mask replaces only faceWeight; face_protect still receives the unfiltered
  // mask for P.
  if (face.mode == static_cast<int>(FaceMode::kLimitBrightening))
    FastGuidedFilter(log_gray, face_mask, faceWeight, 8, 4.0, CV_8U, 4);
  for (int k = 0; k < static_cast<int>(extra_grays.size()); ++k) {
    face_protect(fused, faceWeight, face_mask, sky_mask, extra_grays, weights, bits, k, log_gray, pool, face);
    mqv::stopwatch_step(&sw, "face_protect[%02d]", k);
  }
  // The length test keeps out an empty curve. With no extra planes this pull is the only step that
  // can change fused.
  if (tuning && tuning->tuning_mode && tuning->enable_face_curve && tuning->face_curve_len >= 1 &&
      !face_img.empty())
    faceCurvePull(fused, plain, face_img, tuning->face_highlight_thres, bits);
  fused.copyTo(face_result);
  mqv::stopwatch_step(&sw, "face_curve");
}

void Face_outline(cv::Mat& outline, cv::Mat& scratch, const cv::Mat& face_mask) {
  fusion::forRows(outline.rows, [&](int y) {
    const uint8_t* m = face_mask.ptr<uint8_t>(y);
    uint8_t* o = outline.ptr<uint8_t>(y);
    for (int x = 0; x < outline.cols; ++x)
      if (m[x] >= kFaceMaskMin) o[x] = 255;
  });
  // Both operations must start from the same binary mask, so the copy is made before outline
  // changes.
  outline.copyTo(scratch);
  const int stepO = static_cast<int>(outline.step), stepS = static_cast<int>(scratch.step);
  mqv::mask_fill_u8(outline.data, stepO, outline.cols, outline.rows, kOutlineIterations);
  mqv::mask_erode_u8(scratch.data, stepS, scratch.cols, scratch.rows, kOutlineIterations);
  fusion::forRows(outline.rows, [&](int y) {
    uint8_t* o = outline.ptr<uint8_t>(y);
    const uint8_t* s = scratch.ptr<uint8_t>(y);
    // The ring is what the first operation leaves at 255 and the erosion has cleared to 0, which
    // places it on both sides of the border.
    for (int x = 0; x < outline.cols; ++x) o[x] = o[x] == 255 && s[x] == 0 ? 64 : 0;
  });
  box(outline, 16);
}

}  // namespace vorta
