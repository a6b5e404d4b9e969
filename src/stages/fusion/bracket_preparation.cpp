#include "stages/fusion/bracket_preparation.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "image/mqv/stopwatch.h"
#include "stages/fusion/fusion_base.h"
#include "stages/fusion/fusion_dumps.h"
#include "stages/fusion/linear_gray_output.h"
#include "stages/fusion/pyramid_stripes.h"
#include "stages/fusion/wide_bgr.h"

namespace vorta {
namespace {

constexpr int kMaxScaleShift = 12;
constexpr int kUnityGain = 1024;

// Rows give R', G', B'; columns weigh R, G, B.
constexpr float kDefaultCcm[9] = {1.6328125f,  -0.6171875f, -0.015625f,  -0.171875f, 1.3828125f,
                                  -0.2109375f, 0.125f,      -0.8046875f, 1.6796875f};
constexpr float kLuma[3] = {0.299f, 0.587f, 0.114f};

// Weight of the mixed luminance, 15 toward 31 and 89 degrees of hue and 0 at 60 and outside 31..89,
// for a chunk of pixels at once. The hue is (g - b) x 60 / range where red is the maximum and
// (b - r) x 60 / range + 120 where green is (blue's hues, 180 to 300, weigh nothing). The quotient
// is taken in double precision: its numerator and divisor are whole numbers far below 2^47, so a
// quotient short of a whole number k lies at least 1 / range below it, more than its rounding,
// and its truncation is the integer quotient. Every choice is a mask of all ones or none, so that the
// loop has no branch and takes vector lanes.
void hueWeights(const int32_t* r, const int32_t* g, const int32_t* b, int n, int32_t* w) {
  for (int i = 0; i < n; ++i) {
    const int32_t R = r[i], G = g[i], B = b[i];
    const int32_t mx = std::max(R, std::max(G, B));
    const int32_t mn = std::min(R, std::min(G, B));
    const int32_t redMax = -static_cast<int32_t>(R == mx);
    const int32_t greenMax = ~redMax & -static_cast<int32_t>(G == mx);
    const int32_t num = (redMax & (G - B)) | (~redMax & (B - R));
    const int32_t range = std::max(mx - mn, 1);  // a gray pixel: num is 0, its hue 0
    const auto t = static_cast<int32_t>(static_cast<double>(num) * 60.0 / static_cast<double>(range));
    const int32_t h = t + (~redMax & 120);
    const int32_t rising = -static_cast<int32_t>((h >= 31) & (h <= 59));
    const int32_t falling = -static_cast<int32_t>((h >= 61) & (h <= 89));
    const int32_t weight = (rising & ((960 - 16 * h) / 30)) | (falling & ((16 * h - 960) / 30));
    w[i] = weight & (redMax | greenMax);
  }
}

// The constants of the linear grays.
struct GrayRule {
  int64_t M[9];  ///< the colour matrix at q fractional bits
  int64_t Y[3];  ///< the luminance weights at q fractional bits
  int64_t maxIn, maxGray;
  int q, down, quarterShift;
  bool plainMax;
  // The largest sample whose colour products and their partial sums all stay within 32 bits, and
  // whether the grays of clamped colours do: then those steps give the 64-bit rule's values in
  // 32-bit lanes, which the compiler vectorises (AVX2 and NEON have no 64-bit vector products).
  uint32_t narrowSample;
  bool narrowGrays;
};

constexpr int64_t kNarrowTop = (int64_t{1} << 31) - 1;
// 16 mx, the mixed luminance's largest term, stays within 32 bits up to this depth.
constexpr int kNarrowGrayBits = 26;

uint32_t narrowSampleLimit(const int64_t* M) {
  int64_t rowAbs = 0;
  for (int j = 0; j < 3; ++j)
    rowAbs = std::max(rowAbs, std::abs(M[3 * j]) + std::abs(M[3 * j + 1]) + std::abs(M[3 * j + 2]));
  return rowAbs == 0 ? UINT32_MAX : static_cast<uint32_t>(std::min<int64_t>(kNarrowTop / rowAbs, UINT32_MAX));
}

// The corrected colours of a chunk's n pixels (wide B, G, R samples s, three a pixel), clamped to
// 0..maxIn, each row of the matrix summed left to right. With T = int32_t every sample must be at
// most the rule's narrowSample.
template <typename T>
void correctColours(const uint32_t* s, int n, const int64_t* M64, int q, int64_t maxIn64, int32_t* r,
                    int32_t* g, int32_t* b) {
  T M[9];
  for (int i = 0; i < 9; ++i) M[i] = static_cast<T>(M64[i]);
  const T top = static_cast<T>(maxIn64), zero = 0;
  for (int i = 0; i < n; ++i) {
    const T B = static_cast<T>(s[3 * i]), G = static_cast<T>(s[3 * i + 1]), R = static_cast<T>(s[3 * i + 2]);
    r[i] = static_cast<int32_t>(std::clamp<T>((M[0] * R + M[1] * G + M[2] * B) >> q, zero, top));
    g[i] = static_cast<int32_t>(std::clamp<T>((M[3] * R + M[4] * G + M[5] * B) >> q, zero, top));
    b[i] = static_cast<int32_t>(std::clamp<T>((M[6] * R + M[7] * G + M[8] * B) >> q, zero, top));
  }
}

// The full-size gray (the maximum mixed toward the luminance by the hue weight w) and the luminance
// of n corrected colours. With T = int32_t the colours must be at most 2^kNarrowGrayBits - 1.
template <typename T>
void grayRow(const int32_t* r, const int32_t* g, const int32_t* b, const int32_t* w, int n,
             const int64_t* Y64, int q, int down, int64_t maxGray64, uint16_t* fg, uint16_t* lg) {
  const T Y0 = static_cast<T>(Y64[0]), Y1 = static_cast<T>(Y64[1]), Y2 = static_cast<T>(Y64[2]);
  const T maxGray = static_cast<T>(maxGray64), zero = 0;
  for (int i = 0; i < n; ++i) {
    const T R = r[i], G = g[i], B = b[i];
    const T mx = std::max({R, G, B});
    const T wi = w[i];
    const T L = ((16 - wi) * mx + wi * ((10 * mx + 2 * (R + G + B)) >> 4) + 8) >> 4;
    fg[i] = static_cast<uint16_t>(std::clamp<T>(L >> down, zero, maxGray));
    const T luma = (Y0 * R + Y1 * G + Y2 * B) >> q;
    lg[i] = static_cast<uint16_t>(std::clamp<T>(luma >> down, zero, maxGray));
  }
}

}  // namespace

void cal_linear_full_gray(const BracketSource& in, cv::Mat& fullGray, cv::Mat& lumaGray, cv::Mat& rgbSmall) {
  const cv::Mat& high = *in.high;
  const cv::Mat& low = *in.low;
  GrayRule rule{};
  rule.q = 29 - in.bits_in;
  const float* m = in.use_ccm && in.ccm ? in.ccm : kDefaultCcm;
  for (int i = 0; i < 9; ++i) rule.M[i] = static_cast<int64_t>(m[i] * static_cast<float>(1 << rule.q));
  for (int i = 0; i < 3; ++i)
    rule.Y[i] = static_cast<int64_t>(static_cast<double>(kLuma[i] * static_cast<float>(1 << rule.q)) + 0.5);
  rule.maxIn = (int64_t{1} << in.bits_in) - 1;
  rule.down = in.bits_in - in.gray_bits;
  rule.quarterShift = rule.down + 4;
  rule.maxGray = (int64_t{1} << in.gray_bits) - 1;
  rule.plainMax = in.plain_maximum_gray;
  rule.narrowSample = rule.maxIn <= kNarrowTop ? narrowSampleLimit(rule.M) : 0;
  rule.narrowGrays = in.bits_in <= kNarrowGrayBits;
  const int rows = high.rows;
  const int cols = high.cols;
  const int smallCols = rgbSmall.cols;
  // One stripe per quarter row, so that each quarter-size sum is formed by one thread.
  const int quarterRows = (rows + 3) / 4;
  fusion::parallelRows(0, quarterRows, fusion::pixelStripes(int64_t{rows} * cols), [&](int begin, int end) {
    // A row goes in chunks: the corrected colours first, then the hue weights, then the grays, each
    // loop in vector lanes. The constants are copied into the body: the 16-bit stores might otherwise
    // reach them (the project builds without strict aliasing), and every pixel would reload them.
    const GrayRule k = rule;
    const int64_t* M = k.M;
    const int64_t* Y = k.Y;
    const int64_t maxIn = k.maxIn, maxGray = k.maxGray;
    const int q = k.q, down = k.down, quarterShift = k.quarterShift;
    const bool plainMax = k.plainMax, narrowGrays = k.narrowGrays;
    const uint32_t narrowSample = k.narrowSample;
    constexpr int kChunk = 256;
    uint32_t s[3 * kChunk];
    int32_t r[kChunk], g[kChunk], b[kChunk], w[kChunk];
    // A weight of 0 gives the plain maximum: (16 mx + 8) >> 4 is mx.
    if (plainMax) std::fill(w, w + kChunk, 0);
    for (int qy = begin; qy < end; ++qy) {
      uint16_t* acc = qy < rgbSmall.rows ? rgbSmall.ptr<uint16_t>(qy) : nullptr;
      for (int y = 4 * qy; y < std::min(rows, 4 * qy + 4); ++y) {
        const uint16_t* hRow = high.ptr<uint16_t>(y);
        const uint16_t* lRow = low.ptr<uint16_t>(y);
        uint16_t* fgRow = fullGray.ptr<uint16_t>(y);
        uint16_t* lgRow = lumaGray.ptr<uint16_t>(y);
        for (int x0 = 0; x0 < cols; x0 += kChunk) {
          const int n = std::min(kChunk, cols - x0);
          const uint16_t* h = hRow + 3 * x0;
          const uint16_t* l = lRow + 3 * x0;
          uint32_t largest = 0;
          for (int i = 0; i < 3 * n; ++i) {
            s[i] = fusion::wideSample(h, l, i);
            largest = std::max(largest, s[i]);
          }
          if (largest <= narrowSample)
            correctColours<int32_t>(s, n, M, q, maxIn, r, g, b);
          else
            correctColours<int64_t>(s, n, M, q, maxIn, r, g, b);
          if (acc) {
            // The quarter-size image takes every fourth column of the chunk (a chunk starts on one).
            for (int i = 0; i < n; i += 4) {
              const int sx = (x0 + i) / 4;
              if (sx >= smallCols) break;
              uint16_t* px = acc + 3 * sx;
              px[0] = static_cast<uint16_t>(px[0] + (b[i] >> quarterShift));
              px[1] = static_cast<uint16_t>(px[1] + (g[i] >> quarterShift));
              px[2] = static_cast<uint16_t>(px[2] + (r[i] >> quarterShift));
            }
          }
          if (!plainMax) hueWeights(r, g, b, n, w);
          if (narrowGrays)
            grayRow<int32_t>(r, g, b, w, n, Y, q, down, maxGray, fgRow + x0, lgRow + x0);
          else
            grayRow<int64_t>(r, g, b, w, n, Y, q, down, maxGray, fgRow + x0, lgRow + x0);
        }
      }
    }
  });
}

namespace {

struct GrayPlanes {
  std::vector<int16_t*> grays;
  std::vector<int16_t*> extras;
  int16_t* face = nullptr;
};

// One row of a simulated exposure: the table at (s g) >> shift, where s is the exposure's scale, or
// (scale m) >> 10 with m the row's Q10 luminance gains when `mapped` (unity gains without a row).
void exposeRow(const uint16_t* g, const uint16_t* m, uint32_t scale, bool mapped, int shift,
               const uint16_t* T, int64_t top, int16_t* out, int n) {
  const int64_t zero = 0;
  if (m && mapped) {
    for (int x = 0; x < n; ++x) {
      const int64_t s = (int64_t{scale} * m[x]) >> 10;
      out[x] = static_cast<int16_t>(T[std::clamp((s * g[x]) >> shift, zero, top)]);
    }
    return;
  }
  const int64_t s = mapped ? (int64_t{scale} * kUnityGain) >> 10 : int64_t{scale};
  for (int x = 0; x < n; ++x) out[x] = static_cast<int16_t>(T[std::clamp((s * g[x]) >> shift, zero, top)]);
}

}  // namespace

ExposureScales calScale(float ev_range, float hdr_bit_offset, float lum_map_bit, int lut_bits, int gray_bits,
                        int num_frames, int ref_index, const std::vector<float>& extra_ratios) {
  FUSION_CHECK(num_frames >= 1 && num_frames <= kMaxSimulatedExposures && ref_index < num_frames);
  FUSION_CHECK(extra_ratios.size() <= kMaxExtraExposures);
  ExposureScales s;
  // A span wider than 16 EV would make the shift negative: it is held at 0.
  s.shift = std::clamp(static_cast<int>(16.0f - ev_range - lum_map_bit), 0, kMaxScaleShift);
  const float one = static_cast<float>(1 << s.shift);
  const float base = static_cast<float>(lut_bits - gray_bits);
  const int n = num_frames;
  const int r = ref_index;
  for (int i = 0; i <= r; ++i) {
    const float e =
        r == 0 ? base : base + (ev_range - hdr_bit_offset) * static_cast<float>(i) / static_cast<float>(r);
    s.scale[i] = static_cast<uint32_t>(std::exp2(e) * one);
  }
  for (int i = r + 1; i < n; ++i) {
    const float e = base + ev_range - hdr_bit_offset +
                    hdr_bit_offset * static_cast<float>(i - r) / static_cast<float>(n - 1 - r);
    s.scale[i] = static_cast<uint32_t>(std::exp2(e) * one);
  }
  for (size_t j = 0; j < extra_ratios.size(); ++j)
    s.extra[j] =
        static_cast<uint32_t>(static_cast<double>(extra_ratios[j] * static_cast<float>(s.scale[r])) + 0.5);
  FUSION_LOG(2, "ev_range=%f, hdr_bit_offset=%f", ev_range, hdr_bit_offset);
  for (int i = 0; i < n; ++i) FUSION_LOG(2, "scale[%d]=%d", i, static_cast<int>(s.scale[i]));
  return s;
}

void bgr_hdrframes_downscale_int32_separate_extra(const BracketSource& in, const BracketOutputs& out) {
  mqv::StopWatch sw("bgr_hdrframes_down2 -||||");
  std::vector<cv::Mat>& grays = *out.grays;
  FUSION_CHECK(!grays.empty() && static_cast<int>(grays.size()) >= in.num_frames);
  const cv::Mat& lumMap = *in.lum_map;
  const bool hasMap = !lumMap.empty();
  const int gw = grays[0].cols;
  const int gh = grays[0].rows;
  const int W = in.high->cols;
  const int H = in.high->rows;
  const bool faceCurve = in.tuning && in.tuning->tuning_mode != 0;

  const float lumMapBit =
      hasMap ? std::log2(static_cast<float>(lumMap.at<uint16_t>(0, 0)) * 0.0009765625f) : 0.0f;
  FUSION_LOG(2, "lum_map_bit=%f", lumMapBit);
  const std::vector<float> noRatios;
  const std::vector<float>& ratios = out.extra_ratios ? *out.extra_ratios : noRatios;
  const ExposureScales sc = calScale(in.ev_range, in.hdr_bit_offset, lumMapBit, in.lut_bits, in.gray_bits,
                                     in.num_frames, in.ref_index, ratios);
  mqv::stopwatch_step(&sw, "calScale");
  fusion::dumpImageBytes(in.dump, *in.low, "bgr_i32_low", "bgr16");
  fusion::dumpImageBytes(in.dump, *in.high, "bgr_i32_high", "bgr16");

  cv::Mat lumaFull(H, W, CV_16UC1);
  cal_linear_full_gray(in, *out.full_gray, lumaFull, *out.rgb_small);
  fusion::dumpImageBytes(in.dump, *out.full_gray, "linear_full_gray", "gray16");
  fusion::dumpImageBytes(in.dump, lumaFull, "linear_full_gray_tmp", "gray16");
  fusion::dumpImageBytes(in.dump, *out.rgb_small, "linear_rgb", "bgr16");
  mqv::stopwatch_step(&sw, "cal_linear_full_gray");
  fusion::shrinkRows(*out.full_gray, *out.gray_small, cv::Size(gw, gh), cv::INTER_LINEAR);
  cv::Mat lumaSmall;
  if (faceCurve) cv::resize(lumaFull, lumaSmall, cv::Size(gw, gh), 0, 0, cv::INTER_LINEAR);

  const int lutSize = 1 << in.lut_bits;
  std::vector<uint16_t> faceTable;
  if (faceCurve) {
    faceTable.resize(lutSize);
    if (in.tuning->enable_face_curve && in.tuning->face_curve_len >= 1) {
      build_face_curve_lut(*in.tuning, in.lut_bits, faceTable.data());
    } else {
      for (int i = 0; i < lutSize; ++i) faceTable[i] = static_cast<uint16_t>(i);
    }
  }

  // Without a luminance map every gain is unity.
  cv::Mat gains;
  if (hasMap) cv::resize(lumMap, gains, cv::Size(gw, gh), 0, 0, cv::INTER_LINEAR);
  const int64_t top = lutSize - 1;
  const int shift = sc.shift;
  auto index = [&](int64_t v) { return static_cast<size_t>(std::clamp(v, int64_t{0}, top)); };
  const uint16_t* T = in.lut;
  std::vector<cv::Mat>* extras = out.extra_grays;
  const int nExtra =
      extras ? std::min<int>(static_cast<int>(extras->size()), static_cast<int>(ratios.size())) : 0;
  const int lumStart = hasMap ? in.lum_start : in.num_frames;
  const bool facePlane = faceCurve && out.face_img && !out.face_img->empty();
  fusion::parallelRows(0, gh, fusion::pixelStripes(int64_t{gw} * gh), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const uint16_t* gs = out.gray_small->ptr<uint16_t>(y);
      const uint16_t* mp = hasMap ? gains.ptr<uint16_t>(y) : nullptr;
      // A plane's row at a time: an exposure before the map's first one, or any without a map,
      // has one multiplier for the whole row.
      for (int i = 0; i < in.num_frames; ++i)
        exposeRow(gs, i < lumStart ? nullptr : mp, sc.scale[i], i >= lumStart, shift, T, top,
                  grays[i].ptr<int16_t>(y), gw);
      for (int j = 0; j < nExtra; ++j)
        exposeRow(gs, mp, sc.extra[j], true, shift, T, top, (*extras)[j].ptr<int16_t>(y), gw);
      if (!facePlane) continue;
      for (int x = 0; x < gw; ++x) {
        const int64_t g = gs[x];
        const int64_t m = mp ? mp[x] : kUnityGain;
        const int64_t a = (((m * sc.scale[in.ref_index]) >> 10) * 1024) >> 10;
        const int64_t t = static_cast<int64_t>(index((a * lumaSmall.ptr<uint16_t>(y)[x]) >> shift));
        const int64_t gain = t >= 1 ? int64_t{faceTable[t]} * 1024 / t : 1024;
        const int64_t v = static_cast<int64_t>(index((a * g) >> shift)) * gain;
        out.face_img->ptr<int16_t>(y)[x] = static_cast<int16_t>(T[index(v >> 10)]);
      }
    }
  });
  mqv::stopwatch_step(&sw, "calGray");

  static cv::Mat none;
  outputLinearGray(out.lin_small_gray ? *out.lin_small_gray : none,
                   out.lin_full_gray ? *out.lin_full_gray : none, *out.full_gray, lumMap, W, H, in.gray_bits);
  mqv::stopwatch_step(&sw, "outputLinearGray");
}

}  // namespace vorta
