/*
 * Holds the working images of one fusion run and the steps shared around the actual fusing. setUp
 * must succeed first: it checks the shot, takes views of its images, lays the quarter-size planes
 * into the scratch buffers and builds the two gamma tables. prepareBracket then hands those planes
 * to the bracket step to be filled, logGray encodes the small gray, and finalScaling turns the
 * fused gray into a gain on the bright image. The views own no pixels, so the shot's images, its
 * scratch list and its pool must outlive the object.
 */
#include "stages/fusion/fusion_chain.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "image/mqv/cv_view.h"
#include "image/mqv/error.h"
#include "runtime/base/display_curves.h"
#include "stages/fusion/bracket_preparation.h"
#include "stages/fusion/fusion_dumps.h"
#include "stages/fusion/gain_map.h"
#include "stages/fusion/gray_adjust.h"
#include "stages/fusion/pyramid_stripes.h"

namespace vorta {
namespace {

// Entry 1 carries the small and the fused gray, entry 2 the frames' grays and entry 3 their
// weights; entry 0 is checked but gets no plane here.
constexpr int kScratchEntries = 4;
// The smallest working size the protection filters take: a frame of 16 x 16.
constexpr int kMinSide = 4;
// One entry for each 14-bit code, 0 to 16383, so an index above kMax14 reads past the tables.
constexpr int kGammaSize = 1 << kBits;

// A broken precondition is refused with the image core's assertion line, naming the entry that was
// called and the line of the check, and the fusion returns without touching the shot.
Status refuse(const char* check, const char* entry, int line) {
  // The line comes in as an argument because __LINE__ written here would name this helper instead
  // of the check that failed.
  mqv::logAssert(check, entry, __FILE__, line);
  return kInvalidArgument;
}

// A null pointer and an image without rows or columns both count as absent, which is how the
// optional masks and the light map are left out.
bool hasPixels(const mqv::Mat* m) { return m && m->rows > 0 && m->cols > 0; }

// The quarter-size mask's first h rows and w columns, or nothing.
cv::Mat maskView(const mqv::Mat* m, int h, int w) {
  // The mask may be larger than h x w, and the view then covers its top left part and shares its
  // pixels. A smaller mask would make the rectangle leave the image, so setUp refuses it
  // beforehand.
  if (!hasPixels(m)) return cv::Mat();
  return mqv::cvView(*m)(cv::Rect(0, 0, w, h));
}

}  // namespace

// Both tables map a 14-bit code to a 14-bit code through the range 0 to 1. The result is capped at
// 1 and truncated, not rounded: a curve value of 0.5 gives 0.5 * 16383 = 8191.5, stored as 8191.
void buildFusionGammaTables(uint16_t* gamma, uint16_t* degamma) {
  for (int i = 0; i < kGammaSize; ++i) {
    const double x = i / static_cast<double>(kMax14);
    const double g = kGamma23Rounded.encode(x);
    const double d = Gamma23RoundedDecode::decode(x);
    gamma[i] = static_cast<uint16_t>(std::min(static_cast<float>(g), 1.0f) * static_cast<float>(kMax14));
    degamma[i] = static_cast<uint16_t>(std::min(static_cast<float>(d), 1.0f) * static_cast<float>(kMax14));
  }
}

// The order of the checks matters: sizes are read only after the null checks, and entries 0 and 1
// only after the list is known to hold them. The planes are carved last, when their buffers are
// known to be large enough.
Status ChainImages::setUp(const FusionShot& shot, int frames, const char* entry) {
// A macro, so that __LINE__ expands at the failing check and the log names that line.
#define REFUSE(check) refuse(check, entry, __LINE__)
  if (!shot.bgr_high || !shot.bgr_low || !shot.buffer_raws || !shot.full_gray || shot.bgr_high->empty())
    return REFUSE("bgr_high && bgr_low && buffer_raws && full_gray && !bgr_high.empty()");
  H = shot.bgr_high->rows;
  W = shot.bgr_high->cols;
  // Integer division drops the remainder: a height of 1002 gives 250 small rows, and 4 * h <= H
  // holds for every size.
  h = H / 4;
  w = W / 4;
  std::vector<mqv::Mat>& raws = *shot.buffer_raws;
  const int bufferNum = static_cast<int>(raws.size());
  const int height = H, width = W;
  // The checks are refused with their expressions in the log.
  if (bufferNum < 2) return REFUSE("bufferNum >= 2");
  // With the division above, a side of 15 gives 3 and is refused, while 16 gives 4 and passes.
  if (h < kMinSide || w < kMinSide) return REFUSE("height >= 16 && width >= 16");
  // The caller has to supply these two entries; entries 2 and 3 may be missing and are added
  // below.
  for (int i = 0; i < 2; ++i) {
    if (raws[i].empty()) return REFUSE("!buffer_raws[i].empty()");
    if (!(raws[i].rows == height && raws[i].cols == width) || raws[i].elemSize() != 2)
      return REFUSE("buffer_raws[i].rows == height && buffer_raws[i].cols == width");
  }
  if (shot.bgr_low->rows != H || shot.bgr_low->cols != W || shot.full_gray->rows != H ||
      shot.full_gray->cols != W)
    return REFUSE("bgr_low.size() == bgr_high.size() && full_gray.size() == bgr_high.size()");
  // Masks are optional, but one that is present has to cover the whole h x w area that maskView
  // cuts out.
  const bool faceOk = !hasPixels(shot.face_mask) || (shot.face_mask->rows >= h && shot.face_mask->cols >= w);
  const bool skyOk = !hasPixels(shot.sky_mask) || (shot.sky_mask->rows >= h && shot.sky_mask->cols >= w);
  if (!faceOk || !skyOk) return REFUSE("face_mask and sky_mask cover height / 4 x width / 4");
  // Missing scratch comes from the pool (its heap fallback when the pool is short); the entries stay in
  // the caller's list.
  while (static_cast<int>(raws.size()) < kScratchEntries)
    raws.push_back(mqv::ez_reuse(shot.pool, H, W, mqv::MQV_16SC1));
  // Kept because poolPlane draws from this pool later and the destructor gives the planes back to
  // it.
  pool = shot.pool;
  // Entries the caller already supplied beyond the first two have not been looked at yet, and the
  // gray and weight planes are about to be placed in them.
  for (int i = 2; i < kScratchEntries; ++i)
    if (raws[i].rows != H || raws[i].cols != W || raws[i].elemSize() != 2)
      return REFUSE("buffer_raws[i].rows == height && buffer_raws[i].cols == width");
#undef REFUSE

  high = mqv::cvView(*shot.bgr_high);
  low = mqv::cvView(*shot.bgr_low);
  fullGray = mqv::cvView(*shot.full_gray);
  if (hasPixels(shot.lum_map)) lumMap = mqv::cvView(*shot.lum_map);
  faceMask = maskView(shot.face_mask, h, w);
  skyMask = maskView(shot.sky_mask, h, w);

  // Bytes of one h x w plane of 16-bit samples. A full-size buffer has room for at least 16 of
  // them, because H >= 4h and W >= 4w; this also bounds `frames`. The cast comes first so that the
  // product is formed in size_t.
  const size_t plane = static_cast<size_t>(h) * w * 2;
  uint8_t* entry1 = raws[1].ptr();
  graySmall = cv::Mat(h, w, CV_16UC1, entry1);
  // Directly behind graySmall in the same buffer, so the two planes do not overlap.
  fused = cv::Mat(h, w, CV_16SC1, entry1 + plane);
  // Allocates its own memory, unlike the planes around it, which are headers over the scratch
  // buffers.
  rgbSmall = cv::Mat(h, w, CV_16UC3, cv::Scalar::all(0));
  // Drops the headers of an earlier set-up; the pixels belong to the scratch buffers and are not
  // freed by this.
  grays.clear();
  weights.clear();
  for (int i = 0; i < frames; ++i) {
    // Planes follow one another without gaps: with h = 750 and w = 1000 a plane takes 1500000
    // bytes, and frame 2 starts at byte 3000000.
    grays.emplace_back(h, w, CV_16SC1, raws[2].ptr() + i * plane);
    weights.emplace_back(h, w, CV_16SC1, raws[3].ptr() + i * plane);
  }
  FUSION_LOG(2, "calc_gamma_degammaTable begin");
  gamma.resize(kGammaSize);
  degamma.resize(kGammaSize);
  buildFusionGammaTables(gamma.data(), degamma.data());
  FUSION_LOG(2, "calc_gamma_degammaTable end");
  return kOk;
}

// Every plane handed out by poolPlane ends here, so a view of one must not be used after the chain
// is gone.
ChainImages::~ChainImages() {
  for (mqv::Mat& plane : pooled_) mqv::ez_free(pool, plane);
}

// The pool image stays in pooled_ and the caller gets a view of it. The pixels are cleared because
// reused memory can still hold earlier content.
cv::Mat ChainImages::poolPlane() {
  pooled_.push_back(mqv::ez_reuse(pool, h, w, mqv::MQV_16SC1));
  cv::Mat plane = mqv::cvView(pooled_.back());
  plane.setTo(0);
  return plane;
}

// Gathers pointers to members, arguments and local views into the two records, which are therefore
// valid only during this call. The planes must have been carved and the gamma table built by
// setUp.
void ChainImages::prepareBracket(const FusionShot& shot, const effect_param& effect, float evWork,
                                 float hdrBitOffset, int lumStart, std::vector<cv::Mat>& extras,
                                 const std::vector<float>& ratios, cv::Mat& faceImg) {
  // Local headers over the host's memory: what the bracket step writes through them stays after
  // the headers are gone.
  cv::Mat linSmall = mqv::cvView(effect.small_linear_gray);
  cv::Mat linFull = mqv::cvView(effect.full_linear_gray);
  BracketSource in;
  in.high = &high;
  in.low = &low;
  in.ev_range = evWork;
  in.hdr_bit_offset = hdrBitOffset;
  in.lut = gamma.data();
  in.lut_bits = kBits;
  in.bits_in = shot.bgr_bits;
  in.gray_bits = kGrayBits;
  in.use_ccm = shot.use_ccm;
  in.ccm = shot.ccm;
  // The pointer is set even when the shot has no light map; the view is then empty.
  in.lum_map = &lumMap;
  in.num_frames = static_cast<int>(grays.size());
  // Two frames use index 1 as the reference; any other count uses index 4.
  in.ref_index = in.num_frames == 2 ? 1 : 4;
  in.lum_start = lumStart;
  in.tuning = &effect.tuning_param;
  in.plain_maximum_gray = shot.plain_maximum_gray;
  in.dump = shot.dump;
  BracketOutputs out;
  out.grays = &grays;
  out.gray_small = &graySmall;
  out.full_gray = &fullGray;
  out.rgb_small = &rgbSmall;
  out.extra_grays = &extras;
  out.extra_ratios = &ratios;
  out.face_img = &faceImg;
  out.lin_small_gray = &linSmall;
  out.lin_full_gray = &linFull;
  bgr_hdrframes_downscale_int32_separate_extra(in, out);
}

// The table starts at 0 and ends at 65535 whatever the gain. With G = 3 the divisor is 2, and
// entry 21845 gives 65535 * log2(2) / 2 = 32767.5, stored as 32768. G must be above 0, since the
// divisor would otherwise be 0.
std::vector<uint16_t> fusionLogTable(float G) {
  std::vector<uint16_t> lut(65536);
  const float norm = std::log2(1.0f + G);
  for (int i = 0; i < 65536; ++i) {
    const float v = 65535.0f * std::log2(1.0f + G * static_cast<float>(i) / 65535.0f) / norm;
    lut[i] = static_cast<uint16_t>(std::clamp(std::round(v), 0.0f, 65535.0f));
  }
  return lut;
}

// Encodes what graySmall holds at the time of the call. finalScaling overwrites that plane with
// the reduced full gray, so a call after it would encode different content.
cv::Mat ChainImages::logGray(float exponent) const {
  const std::vector<uint16_t> lut = fusionLogTable(std::exp2(exponent));
  cv::Mat out(h, w, CV_16UC1, cv::Scalar(0));
  if (H < 4 || W < 4) return out;
  fusion::parallelRows(0, h, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const uint16_t* g = graySmall.ptr<uint16_t>(y);
      uint16_t* o = out.ptr<uint16_t>(y);
      // The 65536 entries cover every 16-bit sample, so the index needs no check. The shift brings
      // the 16-bit code to 14 bits: 65535 becomes 16383.
      for (int x = 0; x < w; ++x) o[x] = static_cast<uint16_t>(lut[g[x]] >> 2);
    }
  });
  return out;
}

// The method is const for the chain, yet it changes the host's pixels through the views. A second
// call would scale them again.
void ChainImages::scaleLinearOutputs(const effect_param& effect, float evDiff,
                                     const mqv::DumpTarget& dump) const {
  // An evDiff of 6 leaves the values as they are; 4 gives 2^-2, a quarter.
  const float scale = std::exp2(evDiff - 6.0f);
  const struct {
    const mqv::Mat* gray;
    const char* name;
  } outputs[] = {{&effect.small_linear_gray, "lin_small_gray"}, {&effect.full_linear_gray, "lin_full_gray"}};
  for (const auto& o : outputs) {
    if (o.gray->rows == 0 || o.gray->cols == 0) continue;
    cv::Mat v = mqv::cvView(*o.gray);
    gray16_scale(v, v.cols, v.rows, scale);
    // Dumped after the scaling, so the preview shows the values the host receives. The file name
    // carries the frame's size for the small gray too.
    fusion::dumpLinearGray(dump, v, o.name, W, H);
  }
}

// Needs `fused` and rgbSmall filled by the earlier steps. The result is written into `high`, which
// is the shot's own bright image.
Status ChainImages::finalScaling(const FusionShot& shot, float evWork, const MODE_HANDLE& mode,
                                 mqv::StopWatch& sw) {
  // Replaces the bracket's small gray with the reduced full gray, so that the gain is measured
  // against the same gray it is later applied to.
  fusion::shrinkRows(fullGray, graySmall, graySmall.size(), cv::INTER_LINEAR);
  GainMapParams p;
  p.degamma_table = degamma.data();
  p.degamma_bits = kBits;
  p.bgr_bits = shot.bgr_bits;
  p.lut_bits = kLogLutBits;
  p.ev = evWork;
  p.lum_map = &lumMap;
  p.face_refine = mode.face_refine_enable != 0;
  p.use_gpu = shot.use_ocl == 1;
  p.gpu_scaling = shot.gpu_scaling;
  p.gpu_context = shot.gpu_context;
  p.ion_handle = shot.ion_handle;
  p.raw_fd = shot.raw_fd;
  p.ref_fd = shot.ref_fd;
  p.low_fd = shot.low_fd;
  p.pool = shot.pool;
  p.dump = shot.dump;
  const Status status =
      LinearScale_Log_high_precision(rgbSmall, graySmall, fused, fullGray, high, low, faceMask, p);
  mqv::stopwatch_step(&sw, "LinearScale_Log_high_precision");
  return status;
}

void logFaceCurve(const Tuning_Param& t) {
  const int n = std::min(t.face_curve_len, kFaceCurveCapacity);
  if (!t.tuning_mode || !t.enable_face_curve || n < 1) return;
  // Five samples at the start, the quarters and the end: a length of 8 gives the indices 0, 2, 4,
  // 6 and 7, and a length of 1 gives 0 five times.
  int idx[5] = {0, n / 4, n / 2, 3 * n / 4, n - 1};
  for (int& i : idx) i = std::min(i, n - 1);
  FUSION_LOG(2, "face_curve_len = %d, face_curve[%d,%d,%d,%d,%d] = [%d,%d,%d,%d,%d]", n,
             t.face_curve_x[idx[0]], t.face_curve_x[idx[1]], t.face_curve_x[idx[2]], t.face_curve_x[idx[3]],
             t.face_curve_x[idx[4]], t.face_curve_y[idx[0]], t.face_curve_y[idx[1]], t.face_curve_y[idx[2]],
             t.face_curve_y[idx[3]], t.face_curve_y[idx[4]]);
}

// Works in place on dst; other and mask must be at least as large, as no size is checked. The
// shift divides by 256, so a total of 256 keeps the level. With total 256, round 128, m = 64,
// other = 1000 and dst = 200 the sum is 64000 + 38400 + 128 = 102528, which gives 400.
void mixRows(cv::Mat& dst, const cv::Mat& other, const cv::Mat& mask, int total, int round) {
  fusion::parallelRows(0, dst.rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      int16_t* d = dst.ptr<int16_t>(y);
      const int16_t* o = other.ptr<int16_t>(y);
      const uint8_t* m = mask.ptr<uint8_t>(y);
      for (int x = 0; x < dst.cols; ++x)
        d[x] = static_cast<int16_t>((o[x] * m[x] + d[x] * (total - m[x]) + round) >> 8);
    }
  });
}

}  // namespace vorta
