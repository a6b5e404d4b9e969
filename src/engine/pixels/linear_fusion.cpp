/*
 * Blends two images under an 8-bit weight mask, brings a raw frame to a common exposure scale, and
 * builds and applies a logarithmic tone curve for an 8-bit preview. The functions keep no state
 * between calls; the tone table is the one value passed from one to another. Each pixel loop is
 * split by rows, and a worker writes its own rows only, so the result doesn't depend on how the
 * rows are divided.
 */
#include "engine/pixels/linear_fusion.h"

#include <algorithm>
#include <cmath>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "runtime/base/arith.h"

namespace vorta {
namespace {

constexpr int kQ10 = 1024;
// Dividing by 128 this way matches the full mask weight, so the two weights of a blend sum to
// exactly one.
constexpr int kMaskShift = 7;

int16_t saturate16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

// Adding 0.5 before truncation rounds a non-negative scale to the nearest 1/1024: 1.5 becomes
// 1536.
int32_t to_q10(float s) { return saturate_trunc<int32_t>(static_cast<double>(s * kQ10) + 0.5); }

}  // namespace

void LinearFusionRaw_short(const mqv::Mat& a, const mqv::Mat& b, const mqv::Mat& w, mqv::Mat& out) {
  MQV_Assert(a.rows == b.rows && a.cols == b.cols && a.rows == w.rows && a.cols == w.cols);
  out.create(a.rows, a.cols, mqv::MQV_16SC1);
  const int cols = a.cols;
  mqv::parallel_for(mqv::Range(0, a.rows), [&](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const int16_t* pa = a.ptr<int16_t>(y);
      const int16_t* pb = b.ptr<int16_t>(y);
      const uint8_t* pw = w.ptr<uint8_t>(y);
      int16_t* po = out.ptr<int16_t>(y);
      for (int x = 0; x < cols; ++x) {
        const int32_t m = pw[x];
        // Weight 0 keeps a and full weight takes b. With a = 100, b = 200 and m = 32 the sum is
        // 16000, giving 125.
        po[x] = saturate16((m * pb[x] + (kHardMaskFull - m) * pa[x]) >> kMaskShift);
      }
    }
  });
}

void LinearFusionRGB_scale(const mqv::Mat& A, float sA, const mqv::Mat& B, float sB, const mqv::Mat& W,
                           mqv::Mat& out, int bits) {
  MQV_Assert(A.rows == B.rows && A.cols == B.cols && A.rows == W.rows && A.cols == W.cols);
  out.create(A.rows, A.cols, mqv::MQV_16UC3);
  const int64_t qa = to_q10(sA);
  const int64_t qb = to_q10(sB);
  const int64_t maxv = (int64_t{1} << bits) - 1;
  const int cols = A.cols;
  mqv::parallel_for(mqv::Range(0, A.rows), [&](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const uint16_t* pa = A.ptr<uint16_t>(y);
      const uint16_t* pb = B.ptr<uint16_t>(y);
      const uint8_t* pw = W.ptr<uint8_t>(y);
      uint16_t* po = out.ptr<uint16_t>(y);
      for (int x = 0; x < cols; ++x) {
        const int64_t m = pw[x];
        for (int c = 0; c < 3; ++c) {
          // Each scaled sample is limited before blending, so an overexposed value can't pull the
          // mix past the output range. At 14 bits, 12000 scaled by 1.5 counts as 16383, not 18000.
          const int64_t va = std::min((qa * pa[3 * x + c]) >> 10, maxv);
          const int64_t vb = std::min((qb * pb[3 * x + c]) >> 10, maxv);
          po[3 * x + c] = static_cast<uint16_t>((va * (kHardMaskFull - m) + vb * m) >> kMaskShift);
        }
      }
    }
  });
}

void scale_raw_to_darkest(mqv::Mat& frame, int depth, float ev_darkest, float ev_frame) {
  const double x = std::exp2(15.0 - depth + ev_darkest - ev_frame);
  // As many fraction bits as keep the multiplier within 16 bits, at most 9.
  const int shift = std::clamp(static_cast<int>(16 - std::log2(x) - 1), 0, 9);
  // Depth 10 and equal exposures give x = 32, shift 9 and a multiplier of 16384, so sample 1023
  // becomes 32736.
  const int64_t mult = saturate_trunc<int32_t>(std::floor(x * (1 << shift) + 0.5));
  const int64_t round = shift > 0 ? int64_t{1} << (shift - 1) : 0;
  const int cols = frame.cols * frame.channels();
  mqv::parallel_for(mqv::Range(0, frame.rows), [&](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      int16_t* p = frame.ptr<int16_t>(y);
      for (int i = 0; i < cols; ++i) {
        p[i] =
            static_cast<int16_t>(std::clamp<int64_t>((p[i] * mult + round) >> shift, INT16_MIN, INT16_MAX));
      }
    }
  });
}

LogToneTable log_tone_table(float stops) {
  LogToneTable t{};
  // The sign of stops is ignored; a larger magnitude lifts the dark tones more. For 0 stops a is
  // 4, and entry 512 maps to 699 while 0 and 1023 stay fixed.
  const float a = std::exp2f(2.0f + 2.0f * std::fabs(stops));
  const float norm = std::log2f(1.0f + a);
  for (int i = 0; i < 1024; ++i) {
    const float v = 1023.0f * std::log2f(1.0f + a * static_cast<float>(i) / 1023.0f) / norm;
    t[i] = static_cast<uint16_t>(std::clamp(std::round(v), 0.0f, 65535.0f));
  }
  return t;
}

void apply_log_tone_preview(const mqv::Mat& bgr, const LogToneTable& table, int bits, mqv::Mat& out) {
  out.create(bgr.rows, bgr.cols, mqv::MQV_8UC3);
  const int shift = bits - 8;
  const int n = 3 * bgr.cols;
  mqv::parallel_for(mqv::Range(0, bgr.rows), [&](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const uint16_t* in = bgr.ptr<uint16_t>(y);
      uint8_t* o = out.ptr<uint8_t>(y);
      // Inputs above 1023 share the last entry. With bits = 10 the shift is 2, so a table value of
      // 699 is written as 174.
      for (int k = 0; k < n; ++k) o[k] = static_cast<uint8_t>(table[std::min<int>(in[k], 1023)] >> shift);
    }
  });
}

}  // namespace vorta
