/*
 * Carries the tone of a small fused gray over to the full-size colour image as one gain per pixel.
 * The wanted change is taken as a difference of logs at the small size, halved in size, optionally
 * smoothed around faces, and fitted as a linear function of the log gray with coefficients a and
 * b. These are enlarged and evaluated with the full-size gray, which brings back its fine detail,
 * and the resulting gain multiplies the samples in place. The last step runs on the GPU if a
 * callback and shared buffers are available, otherwise on the CPU, in bands or with whole planes.
 */
#include "stages/fusion/gain_map.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "image/mqv/cv_view.h"
#include "image/mqv/dump.h"
#include "image/mqv/error.h"
#include "image/mqv/ion_buffer.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "runtime/platform/log.h"
#include "stages/fusion/bilateral_solver.h"
#include "stages/fusion/enlarged_bands.h"
#include "stages/fusion/guided_filter.h"
#include "stages/fusion/wide_bgr.h"

namespace vorta {
namespace {

constexpr int kMax14 = 16383;
// Gains are whole numbers in units of 1/128, so a gain of 1 is stored as 128.
constexpr int kGainFractionBits = 7;
constexpr int kPreviewLevel = 5;
constexpr const char* kPictureFolder = kPictureDumpFolder;
// Previews are 8-bit: this brings 16-bit log values into that range, and the next scale does the
// same for 14-bit samples.
constexpr float kDeltaScale = 1.0f / 256;
constexpr float kImageScale = 1.0f / 64;

// One of the stage's picture dumps, named by the image's width and height.
void dumpPicture(const cv::Mat& image, float scale, const char* pattern) {
  mqv::dump_jpg_f(mqv::mqvView(image), scale, pattern, kPictureFolder, image.cols, image.rows);
}

}  // namespace

// Works at the delta's half size and changes halfDelta in place. The delta is reduced to 8 bits,
// smoothed by three filters in turn, and blended back mainly along the edge of the face mask. The
// order counts: the filters need the inputs from prepareFaceInputs, and the merge needs both the
// refined mask and the finished D8.
void refineAroundFace(cv::Mat& halfDelta, const cv::Mat& rgb_small, const cv::Mat& face_mask, int rows2,
                      int cols2) {
  const cv::Size half = halfDelta.size();
  cv::Mat M, Mb, Bh;
  cv::resize(face_mask, M, half, 0, 0, cv::INTER_LINEAR);
  // The wide box turns the mask's edge into a ramp. That ramp later decides which pixels get a low
  // confidence and how strongly the smoothed delta is mixed in.
  cv::boxFilter(M, Mb, -1, cv::Size(33, 33), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  dumpPicture(M, 1.0f, "%s/t_hdr_face_mask_%dx%d.jpg");
  cv::Mat D8(half, CV_8UC1, cv::Scalar(0)), G3(half, CV_8UC3, cv::Scalar(0)),
      C(half, CV_32FC1, cv::Scalar(0));
  cv::resize(rgb_small, Bh, half, 0, 0, cv::INTER_LINEAR);
  dumpPicture(halfDelta, kDeltaScale, "%s/t_hdr_scale_delta_prep_%dx%d.jpg");
  const bool rowsOk = rows2 >= 2;
  const bool colsOk = cols2 >= 2;
  if (rowsOk && colsOk) prepareFaceInputs(halfDelta, Bh, Mb, D8, G3, C);
  cv::Mat gray8;
  cv::cvtColor(G3, gray8, cv::COLOR_BGR2GRAY);
  // M is both input and output: the sharp mask is fitted to the guide image, while the blurred Mb
  // keeps its own ramp.
  FastGuidedFilter(gray8, M, M, 4, 2.0, CV_8U, 2);
  dumpPicture(D8, 1.0f, "%s/t_hdr_scale_%dx%d.jpg");
  dumpPicture(G3, 1.0f, "%s/t_hdr_scale_guide_%dx%d.jpg");
  const int w2 = half.width, h2 = half.height;
  // The solver takes a bare pointer with width and height but no row step, so its rows must be
  // packed.
  cv::Mat refPacked = G3.isContinuous() ? G3 : G3.clone();
  BilateralSolver(nullptr, refPacked.ptr<uint8_t>(), D8.ptr<uint8_t>(), C.ptr<float>(), w2, h2, nullptr);
  dumpPicture(D8, 1.0f, "%s/t_hdr_scale_bs_%dx%d.jpg");
  cv::medianBlur(D8, D8, 3);
  dumpPicture(D8, 1.0f, "%s/t_hdr_scale_median_%dx%d.jpg");
  DT_Filter(nullptr, D8.ptr<uint8_t>(), w2, h2, 1, nullptr, 60.0f, 5.0f);
  dumpPicture(D8, 1.0f, "%s/t_hdr_scale_dt_%dx%d.jpg");
  if (rowsOk && colsOk) mergeFaceDelta(halfDelta, Mb, M, D8);
  dumpPicture(halfDelta, kDeltaScale, "%s/t_hdr_scale_delta_ps_%dx%d.jpg");
}

namespace {

// The largest gain a pixel may get: 2^ev, multiplied by the largest of the light map's four corner
// samples, where 1024 stands for 1. With ev = 1 and a largest corner of 2048 the cap is 2 * 2 = 4.
// Larger samples inside the map are not looked at, and an absent map leaves 2^ev.
float gainCap(float ev, const cv::Mat* lumMap) {
  const float c = std::exp2(ev);
  if (!lumMap || lumMap->rows == 0 || lumMap->cols == 0) return c;
  const cv::Mat& m = *lumMap;
  const int last = m.cols - 1;
  const uint16_t corners[4] = {m.at<uint16_t>(0, 0), m.at<uint16_t>(0, last), m.at<uint16_t>(m.rows - 1, 0),
                               m.at<uint16_t>(m.rows - 1, last)};
  float cap = 0;
  for (uint16_t s : corners) cap = std::max(cap, c * static_cast<float>(s) * (1.0f / 1024));
  return cap;
}

}  // namespace

// Fills three images of the delta's size, which the caller must have allocated: the delta in 8
// bits, a log-encoded colour guide, and a confidence per pixel.
void prepareFaceInputs(const cv::Mat& halfDelta, const cv::Mat& reducedBgr, const cv::Mat& blurredMask,
                       cv::Mat& D8, cv::Mat& G3, cv::Mat& C) {
  for (int y = 0; y < halfDelta.rows; ++y) {
    const float* d = halfDelta.ptr<float>(y);
    const uint16_t* bh = reducedBgr.ptr<uint16_t>(y);
    const uint8_t* mb = blurredMask.ptr<uint8_t>(y);
    for (int x = 0; x < halfDelta.cols; ++x) {
      // Keeps the upper byte: 5000 becomes 19, which the merge later reads as 19 * 256 = 4864. A
      // negative delta stays negative after the shift and saturates to 0.
      D8.ptr<uint8_t>(y)[x] = cv::saturate_cast<uint8_t>(static_cast<int32_t>(d[x]) >> 8);
      for (int c = 0; c < 3; ++c) {
        // About 16 steps per doubling: a sample of 1023 gives about 160, and 65535 reaches about
        // 256, which saturates to 255. The added 1 keeps the logarithm defined for a sample of 0.
        const float v = 16.0f * fastlog2(static_cast<float>(bh[3 * x + c]) + 1.0f);
        // The cast below truncates, so half is added away from zero first to round to the nearest
        // number.
        const float rounded = v >= 0 ? v + 0.5f : v - 0.5f;
        G3.ptr<uint8_t>(y)[3 * x + c] = cv::saturate_cast<uint8_t>(static_cast<int>(rounded));
      }
      // True for mask values 0 to 4 and 251 to 255: 251 + 5 wraps to 0, and 4 + 5 is 9. Flat areas
      // inside and outside the face thus get 0.999, and the ramp between them 0.001.
      C.ptr<float>(y)[x] = (mb[x] + 5) % 256 < 10 ? 0.999f : 0.001f;
    }
  }
}

// Two blends in a row: the blurred mask mixes the smoothed delta into the original along the
// mask's edge, then the refined mask fades that result back to the original towards the face. Both
// use whole numbers, so the fraction of a changed delta is lost.
void mergeFaceDelta(cv::Mat& halfDelta, const cv::Mat& blurredMask, const cv::Mat& refinedMask,
                    const cv::Mat& smoothed) {
  for (int y = 0; y < halfDelta.rows; ++y) {
    float* hd = halfDelta.ptr<float>(y);
    for (int x = 0; x < halfDelta.cols; ++x) {
      const int32_t m = blurredMask.ptr<uint8_t>(y)[x];
      const int32_t s = static_cast<int32_t>(hd[x]);
      const int32_t d = smoothed.ptr<uint8_t>(y)[x];
      const int32_t g = refinedMask.ptr<uint8_t>(y)[x];
      int32_t v = s;
      // From the ramp's middle inwards the original's weight grows with m. For m = 200, s = 5000
      // and d = 19 the sum is 55 * 4864 + 200 * 5000 + 128 = 1267648, which gives 4951. The branch
      // below mirrors this outwards, and m = 0 keeps the original.
      if (m >= 129) {
        v = ((255 - m) * 256 * d + m * s + 128) >> 8;
      } else if (m >= 1) {
        v = ((255 - m) * s + m * 256 * d + 128) >> 8;
      }
      // A refined mask of 128 or more leaves the delta untouched. Below that v fades in: g = 32, v
      // = 4951 and s = 5000 give (96 * 4951 + 32 * 5000 + 64) >> 7 = 4963.
      if (g < 128) hd[x] = static_cast<float>(((128 - g) * v + g * s + 64) >> 7);
    }
  }
}

// The two tables are inverse to each other up to rounding and share the factor k, which stretches
// the logarithm over the whole index range. For n = 16, k is 65535 / 16 = 4095.9375, so log[0] =
// 0, log[1] = 4096 and log[65535] = 65535, and exp[4096] leads back to 1. The entries have 16
// bits, so n must lie between 1 and 16.
LogExpTables::LogExpTables(int n) : log(size_t{1} << n), exp(size_t{1} << n) {
  const float size = static_cast<float>(1 << n);
  const double k = static_cast<double>((size - 1.0f) / std::log2(size));
  for (size_t i = 0; i < log.size(); ++i) {
    log[i] = static_cast<uint16_t>(
        std::clamp(std::rint(std::log2(static_cast<double>(i) + 1.0) * k), 0.0, 65535.0));
    exp[i] =
        static_cast<uint16_t>(static_cast<int64_t>(std::rint(std::exp2(static_cast<double>(i) / k) - 1.0)));
  }
}

// Approximates log2 from the float's bit pattern. The coefficients a and b are fitted against this
// function's values and later evaluated with them, so both places must keep using the same
// approximation. x must be positive, which the callers ensure by adding 1 to an unsigned sample.
float fastlog2(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  // The mantissa with the exponent replaced, a number from 0.5 up to but not including 1.
  const float mx = std::bit_cast<float>((bits & 0x7FFFFFu) | 0x3F000000u);
  // The bits read as a whole number and divided by 2^23 give the biased exponent plus a linear
  // fraction. For x = 1 this is 127, and the correction with mx = 0.5 brings the result to about
  // 0.
  const float y = static_cast<float>(bits) * 1.1920928955078125e-7f;
  return y - 124.22551727f - 1.4980303f * mx - 1.72588f / (0.35208872f + mx);
}

// Renders the gain at the coefficients' size for the picture dumps and overwrites half_delta with
// the fitted delta. It may therefore run only after the coefficients have been derived from
// half_delta.
cv::Mat gain_map_preview(const cv::Mat& gray_small, const cv::Mat& a, const cv::Mat& b, cv::Mat& half_delta,
                         int lut_bits) {
  const LogExpTables tables(lut_bits);
  const int32_t top = (1 << lut_bits) - 1;
  cv::Mat gray;
  cv::resize(gray_small, gray, a.size(), 0, 0, cv::INTER_LINEAR);
  mqv::dump_jpg_f(mqv::mqvView(gray), kDeltaScale, "%s/t_hdr_scale_gray_down_ori_%dx%d.jpg", kPictureFolder,
                  gray.cols, gray.rows);
  for (int y = 0; y < gray.rows; ++y) {
    uint16_t* g = gray.ptr<uint16_t>(y);
    float* d = half_delta.ptr<float>(y);
    const float* pa = a.ptr<float>(y);
    const float* pb = b.ptr<float>(y);
    for (int x = 0; x < gray.cols; ++x) {
      const float delta = pb[x] + pa[x] * fastlog2(static_cast<float>(g[x]) + 1.0f);
      // Limited as a float first, because converting a float outside the int range is undefined;
      // the second clamp keeps the delta within the table's span.
      const int32_t L = std::clamp(static_cast<int32_t>(std::clamp(delta, -2e9f, 2e9f)), -top, top);
      d[x] = static_cast<float>(L);
      // Adding logs multiplies the gray by the gain, and the clamp keeps the sum a valid table
      // index.
      g[x] = tables.exp[std::clamp(L + tables.log[g[x]], 0, top)];
    }
  }
  mqv::dump_jpg_f(mqv::mqvView(gray), kDeltaScale, "%s/t_hdr_scale_gray_down_%dx%d.jpg", kPictureFolder,
                  gray.cols, gray.rows);
  mqv::dump_jpg_f(mqv::mqvView(half_delta), kDeltaScale, "%s/t_hdr_scale_delta_final_%dx%d.jpg",
                  kPictureFolder, half_delta.cols, half_delta.rows);
  return gray;
}

namespace {

// The log and exp tables widened to 32 bits, which the gain loop's vector lanes read.
struct WideTables {
  explicit WideTables(int n) {
    const LogExpTables t(n);
    log.assign(t.log.begin(), t.log.end());
    exp.assign(t.exp.begin(), t.exp.end());
  }
  std::vector<int32_t> log, exp;
};

// Pixels of a row whose gains are formed in one pass before the products that use them.
constexpr int kGainChunk = 256;

// The final scaling of rows [begin, end) of the image; a(y) and b(y) give row y of A and B.
//
// A pixel's gain is the quotient exp << 7 / q, at most 2^23, or the cap: a double quotient of these two
// whole numbers lies at least 1/q below the next whole number, far more than its rounding, so that its
// truncation is the integer quotient. A negative cap (none that the shot gives) makes every product
// negative or 0, which clamps to 0; so does a gain of 0, and with gains of 0 .. 2^23 and samples below
// 2^32 the products and the rounding bias fit 64 unsigned bits, where the shift is that of the signed
// form (the bias, 2^(bits - 8), is below the shift's unit).
template <class RowA, class RowB>
void scaleRows(const cv::Mat& full_gray, const RowA& a_row, const RowB& b_row, cv::Mat& bgr_high,
               const cv::Mat& bgr_low, int bgr_bits, int lut_bits, float cap, const WideTables& tables,
               int begin, int end) {
  const int32_t maxv = (1 << lut_bits) - 1;
  // The cap in the gain's units of 1/128: a cap of 4 becomes 512.
  const int64_t capQ7 = static_cast<int64_t>(cap * 128.0f);
  const uint32_t gainCap = static_cast<uint32_t>(std::clamp<int64_t>(capQ7, 0, int64_t{1} << 23));
  // Exactly half of the shift's unit, so the product is rounded to the nearest number. For 14-bit
  // samples the shift is 7 and the bias 64. bgr_bits must be at least 8.
  const uint64_t bias = uint64_t{1} << (bgr_bits - 8);
  // Removes the gain's 7 fraction bits and brings the samples to 14 bits as well: with 20-bit
  // samples the shift is 13, and the unit gain of 128 amounts to a shift by 6.
  const int shift = bgr_bits - kGainFractionBits;
  const int cols = full_gray.cols;
  const int32_t* logTable = tables.log.data();
  const int32_t* expTable = tables.exp.data();
  uint32_t gains[kGainChunk];
  for (int y = begin; y < end; ++y) {
    const uint16_t* I = full_gray.ptr<uint16_t>(y);
    const float* a = a_row(y);
    const float* b = b_row(y);
    uint16_t* h = bgr_high.ptr<uint16_t>(y);
    const uint16_t* l = bgr_low.ptr<uint16_t>(y);
    for (int x0 = 0; x0 < cols; x0 += kGainChunk) {
      const int n = std::min(kGainChunk, cols - x0);
      for (int i = 0; i < n; ++i) {
        const int x = x0 + i;
        // The same linear form that was fitted at half size, now with the full-size gray as input,
        // so edges in this gray show up in the gain.
        const float delta = b[x] + a[x] * fastlog2(static_cast<float>(I[x]) + 1.0f);
        const int32_t L =
            std::min(std::max(static_cast<int32_t>(std::min(std::max(delta, -2e9f), 2e9f)), -maxv), maxv);
        const int32_t q = std::min<int32_t>(maxv, I[x]);
        // Worked for 16 bits: a gray of 1000 has the log 40825, and a delta of 4096 gives t =
        // 44921. Its exp is 2001, and 2001 * 128 / 1000 is truncated to 256, a gain of 2.
        const int32_t t = std::min(std::max(L + logTable[q], 0), maxv);
        // A gray of 0 keeps the unit gain, uncapped; the quotient is formed either way, so that the loop
        // has no branch.
        const int32_t some = -static_cast<int32_t>(q >= 1);  // all ones where the gray is above 0
        const int32_t numerator =
            ((expTable[t] << kGainFractionBits) & some) | ((1 << kGainFractionBits) & ~some);
        const uint32_t limit = gainCap | ~static_cast<uint32_t>(some);
        const double quotient = static_cast<double>(numerator) / static_cast<double>(std::max(q, 1));
        gains[i] = std::min(static_cast<uint32_t>(static_cast<int32_t>(quotient)), limit);
      }
      for (int i = 0; i < 3 * n; ++i) {
        const int j = 3 * x0 + i;
        // The three channels of a pixel share one gain, which keeps their ratios until a channel
        // reaches the top. The wide sample must be read before h[j] is replaced, since it is
        // formed from both images; scaling the same row twice would take the result as input.
        const uint64_t v = (uint64_t{fusion::wideSample(h, l, j)} * gains[i / 3] + bias) >> shift;
        h[j] = static_cast<uint16_t>(std::min<uint64_t>(v, kMax14));
      }
    }
  }
}

// The GPU application's planes A and B, each in a shared buffer that the GPU reaches by its
// descriptor, given back when the application ends. Holds nothing when the handle gives no memory.
class SharedPlanes {
 public:
  // A failure leaves the constructor early with whatever was obtained so far: if only the second
  // buffer is refused, held() is false and the destructor still frees the first.
  SharedPlanes(uint32_t* handle, cv::Size size) : handle_(handle) {
    const int64_t bytes = int64_t{size.width} * size.height * static_cast<int64_t>(sizeof(float));
    // The allocation size is passed as 32 bits, so a larger plane is turned down before the cast
    // could cut it off.
    if (!handle || bytes <= 0 || bytes > INT32_MAX) return;
    bytes_ = static_cast<int32_t>(bytes);
    for (int k = 0; k < 2; ++k) {
      void* ptr = nullptr;
      int32_t fd = -1;
      // Caller memory leaves the pointer null: such a handle has nothing to give here.
      if (mqv::vortahdr_ion_malloc(handle, bytes_, &ptr, &fd) != kOk || !ptr) return;
      ptr_[k] = ptr;
      fd_[k] = fd;
      plane_[k] = cv::Mat(size, CV_32FC1, ptr);
    }
  }
  ~SharedPlanes() {
    for (int k = 0; k < 2; ++k)
      if (ptr_[k]) mqv::vortahdr_ion_free(handle_, bytes_, ptr_[k], fd_[k]);
  }
  // A copy would free the same buffers a second time.
  SharedPlanes(const SharedPlanes&) = delete;
  SharedPlanes& operator=(const SharedPlanes&) = delete;

  bool held() const { return ptr_[0] && ptr_[1]; }
  cv::Mat& plane(int k) { return plane_[k]; }
  int32_t fd(int k) const { return fd_[k]; }

 private:
  uint32_t* handle_;
  int32_t bytes_ = 0;
  void* ptr_[2] = {nullptr, nullptr};
  int32_t fd_[2] = {-1, -1};
  cv::Mat plane_[2];
};

// A and B = a and b enlarged to the output size, the two side by side.
void enlargeCoefficients(const cv::Mat& a, const cv::Mat& b, cv::Mat& A, cv::Mat& B) {
  // One stripe for each of the two planes. A and B must already have their final size and type,
  // because cv::resize then writes into their existing memory; with another size it would allocate
  // anew and leave the shared or pooled buffer unfilled.
  fusion::parallelRows(0, 2, 2, [&](int first, int last) {
    for (int k = first; k < last; ++k)
      cv::resize(k == 0 ? a : b, k == 0 ? A : B, A.size(), 0, 0, cv::INTER_LINEAR);
  });
}

}  // namespace

// The form for coefficients that already exist at full size. Rows do not depend on each other, so
// they can be split among threads, and small images stay on the calling thread.
void scale_to_final_rgb14(const cv::Mat& full_gray, const cv::Mat& A, const cv::Mat& B, cv::Mat& bgr_high,
                          const cv::Mat& bgr_low, int bgr_bits, int lut_bits, float cap) {
  mqv::StopWatch sw("scale_to_final_rgb14");
  const WideTables tables(lut_bits);
  const int rows = full_gray.rows;
  fusion::parallelRows(
      0, rows, fusion::pixelStripes(int64_t{rows} * full_gray.cols), [&](int begin, int end) {
        scaleRows(
            full_gray, [&](int y) { return A.ptr<float>(y); }, [&](int y) { return B.ptr<float>(y); },
            bgr_high, bgr_low, bgr_bits, lut_bits, cap, tables, begin, end);
      });
  mqv::stopwatch_step(&sw, "scale to final rgb");
}

// Takes the half-size coefficients and lets each band supply its enlarged rows. On false the
// caller scales the whole image with the other form, so false must mean that no row of bgr_high
// has been changed.
bool scale_to_final_rgb14_banded(const cv::Mat& full_gray, const cv::Mat& a, const cv::Mat& b,
                                 cv::Mat& bgr_high, const cv::Mat& bgr_low, int bgr_bits, int lut_bits,
                                 float cap) {
  mqv::StopWatch sw("scale_to_final_rgb14");
  const WideTables tables(lut_bits);
  const bool banded = fusion::forEnlargedBands(
      a, b, full_gray.size(), [&](const fusion::EnlargedBand& band, int begin, int end) {
        scaleRows(
            full_gray, [&](int y) { return band.rowA(y); }, [&](int y) { return band.rowB(y); }, bgr_high,
            bgr_low, bgr_bits, lut_bits, cap, tables, begin, end);
      });
  if (banded) mqv::stopwatch_step(&sw, "scale to final rgb");
  return banded;
}

Status LinearScale_Log_high_precision(const cv::Mat& rgb_small, const cv::Mat& gray_small,
                                      const cv::Mat& fused, const cv::Mat& full_gray, cv::Mat& bgr_high,
                                      const cv::Mat& bgr_low, const cv::Mat& face_mask,
                                      const GainMapParams& params) {
  mqv::StopWatch sw("LinearScale_Log_high_precision");
  const int n = params.lut_bits;
  const int rows2 = gray_small.rows;
  const int cols2 = gray_small.cols;
  // Halving a side below 2 would give an empty image for the resizes that follow.
  FUSION_CHECK(rows2 >= 2 && cols2 >= 2);
  const float cap = gainCap(params.ev, params.lum_map);
  const LogExpTables tables(n);
  const int topLog = (1 << n) - 1;

  cv::Mat logGuide(rows2, cols2, CV_32FC1), logDelta(rows2, cols2, CV_32FC1);
  // Brings the degamma table's values to the log table's range: from 14 to 16 bits the shift is 2,
  // and 16383 becomes 65532. lut_bits must not be smaller than degamma_bits.
  const int degammaShift = n - params.degamma_bits;
  fusion::parallelRows(0, rows2, fusion::pixelStripes(int64_t{rows2} * cols2), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const uint16_t* g = gray_small.ptr<uint16_t>(y);
      const uint16_t* f = fused.ptr<uint16_t>(y);
      float* lg = logGuide.ptr<float>(y);
      float* ld = logDelta.ptr<float>(y);
      for (int x = 0; x < cols2; ++x) {
        // The guide is in plain log2 units, about 0 to 16, while the delta below is in the log
        // table's units. The fitted a absorbs that difference in scale.
        lg[x] = fastlog2(static_cast<float>(g[x]) + 1.0f);
        // The fused sample is used directly as an index, so it must be non-negative and within the
        // degamma table.
        const int target = std::min(params.degamma_table[f[x]] << degammaShift, topLog);
        // The difference of logs is the log of the wanted gain. With 16 bits, a target of 2000
        // over a gray of 1000 gives 44918 - 40825 = 4093, close to the 4096 of a doubling.
        ld[x] = static_cast<float>(int32_t{tables.log[target]} - int32_t{tables.log[g[x]]});
      }
    }
  });

  mqv::stopwatch_step(&sw, "log and get delta");
  dumpPicture(logDelta, kDeltaScale, "%s/t_hdr_log_delta_%dx%d.jpg");
  const cv::Size half(cols2 >> 1, rows2 >> 1);
  cv::Mat halfGuide, halfDelta;
  cv::resize(logGuide, halfGuide, half, 0, 0, cv::INTER_LINEAR);
  cv::resize(logDelta, halfDelta, half, 0, 0, cv::INTER_LINEAR);
  if (face_mask.rows > 0 && params.face_refine && face_mask.cols > 0)
    refineAroundFace(halfDelta, rgb_small, face_mask, rows2, cols2);

  mqv::stopwatch_step(&sw, "bilateral_slover and DT_Filter");
  fusion::PoolImage poolA(params.pool, half.height, half.width, mqv::MQV_32FC1);
  fusion::PoolImage poolB(params.pool, half.height, half.width, mqv::MQV_32FC1);
  cv::Mat& a = poolA.view();
  cv::Mat& b = poolB.view();
  // From here on a and b stand in for the delta, which is why the preview below is free to
  // overwrite halfDelta.
  GuidedFilter_GetAB(halfGuide, halfDelta, 2, 0.02, a, b);
  mqv::stopwatch_step(&sw, "GuidedFilter_GetAB");
  if (params.dump.log_level >= kPreviewLevel) gain_map_preview(gray_small, a, b, halfDelta, n);
  mqv::ez_unreserve_mem(params.pool);
  // Reads the images when it is called, so it has to run after the scaling for the first picture
  // to show the result.
  const auto dumpResult = [&] {
    dumpPicture(bgr_high, kImageScale, "%s/t_hdr_full_res_%dx%d.jpg");
    dumpPicture(full_gray, kImageScale, "%s/t_hdr_log_full_%dx%d.jpg");
    dumpPicture(gray_small, kImageScale, "%s/t_hdr_log_%dx%d.jpg");
  };

  // The GPU way needs both the setting and a callback. The shared buffers live to the end of this
  // block, past the callback's return.
  if (params.use_gpu && params.gpu_scaling) {
    SharedPlanes shared(params.ion_handle, full_gray.size());
    // Without the two shared buffers the GPU cannot run: the CPU form below takes the shot.
    if (shared.held()) {
      cv::Mat& A = shared.plane(0);
      cv::Mat& B = shared.plane(1);
      enlargeCoefficients(a, b, A, B);
      mqv::stopwatch_step(&sw, "resize AB");
      MQV_LOG("bgr_low_ion.fd=%d, bgr_ref_ion.fd=%d, buffer_raw_ion.fd=%d, buf0.fd=%d, buf1.fd=%d",
              params.low_fd, params.ref_fd, params.raw_fd, shared.fd(0), shared.fd(1));
      const FinalScalingFds fds{.full_gray = params.raw_fd,
                                .A = shared.fd(0),
                                .B = shared.fd(1),
                                .bgr_high = params.ref_fd,
                                .bgr_low = params.low_fd};
      // The callback's status goes back to the caller, also on an error; the CPU form is not tried
      // after the GPU has been started on the image.
      const Status status = params.gpu_scaling(params.gpu_context, full_gray, A, B, bgr_high, bgr_low, fds,
                                               params.bgr_bits, n, cap);
      if (status != kOk)
        __android_log_print(ANDROID_LOG_ERROR, mqv::kLogTag, "scale_to_final_rgb14_ocl return error code=%d",
                            static_cast<int>(status));
      mqv::stopwatch_step(&sw, "scale_to_final_rgb14_ocl");
      dumpResult();
      return status;
    }
  }
  // The CPU form enlarges A and B band by band beside the scaling, so that the two full-size planes
  // are never held; the bands give the same planes, and the steps of that one call share its time.
  if (!scale_to_final_rgb14_banded(full_gray, a, b, bgr_high, bgr_low, params.bgr_bits, n, cap)) {
    // Reached when the bands were declined: both planes are then held at full size and return to
    // the pool at the end of this block.
    fusion::PoolImage fullA(params.pool, full_gray.rows, full_gray.cols, mqv::MQV_32FC1);
    fusion::PoolImage fullB(params.pool, full_gray.rows, full_gray.cols, mqv::MQV_32FC1);
    cv::Mat& A = fullA.view();
    cv::Mat& B = fullB.view();
    enlargeCoefficients(a, b, A, B);
    mqv::stopwatch_step(&sw, "resize AB");
    scale_to_final_rgb14(full_gray, A, B, bgr_high, bgr_low, params.bgr_bits, n, cap);
    mqv::stopwatch_step(&sw, "scale_to_final_rgb14");
  } else {
    // Logs the same two step names as the other ways, so the list of timings keeps its form; the
    // first one contains the time of the whole banded call.
    mqv::stopwatch_step(&sw, "resize AB");
    mqv::stopwatch_step(&sw, "scale_to_final_rgb14");
  }
  mqv::stopwatch_step(&sw, "EZMatRelease");  // A and B are back in the pool
  dumpResult();
  return kOk;
}

}  // namespace vorta
