#include "stages/pixels/linear_fusion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "runtime/base/arith.h"

namespace vorta {
namespace {

constexpr int kQ10 = 1024;
constexpr int kMaskShift = 7;

int16_t saturate16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

int32_t to_q10(float s) { return saturate_trunc<int32_t>(static_cast<double>(s * kQ10) + 0.5); }

// The limits of the 32-bit rows below: |gain| x 65535 and 32767 x multiplier stay within 32 bits.
constexpr int64_t kNarrowGain = 32768;
constexpr int64_t kNarrowMultiplier = 65535;

// The row loops take plain pointers, a count and their constants by value: with 16-bit stores and no
// strict aliasing, constants read through the closure would be read again for every sample.
void fuse_raw_row(const int16_t* a, const int16_t* b, const uint8_t* w, int16_t* out, int n) {
  for (int x = 0; x < n; ++x) {
    const int32_t m = w[x];
    out[x] = saturate16((m * b[x] + (kHardMaskFull - m) * a[x]) >> kMaskShift);
  }
}

template <typename T>
struct RgbGains {
  T qa, qb, maxv;
};

template <typename T>
void fuse_rgb_row(const uint16_t* a, const uint16_t* b, const uint8_t* w, uint16_t* out, int n,
                  RgbGains<T> g) {
  const T qa = g.qa, qb = g.qb, maxv = g.maxv;
  for (int x = 0; x < n; ++x) {
    const T m = w[x];
    for (int c = 0; c < 3; ++c) {
      const T va = std::min<T>((qa * a[3 * x + c]) >> 10, maxv);
      const T vb = std::min<T>((qb * b[3 * x + c]) >> 10, maxv);
      out[3 * x + c] = static_cast<uint16_t>((va * (kHardMaskFull - m) + vb * m) >> kMaskShift);
    }
  }
}

template <typename T>
void scale_row(int16_t* p, int n, T mult, T round, int shift) {
  for (int i = 0; i < n; ++i)
    p[i] = static_cast<int16_t>(std::clamp<T>((p[i] * mult + round) >> shift, INT16_MIN, INT16_MAX));
}

}  // namespace

void LinearFusionRaw_short(const mqv::Mat& a, const mqv::Mat& b, const mqv::Mat& w, mqv::Mat& out) {
  MQV_Assert(a.rows == b.rows && a.cols == b.cols && a.rows == w.rows && a.cols == w.cols);
  out.create(a.rows, a.cols, mqv::MQV_16SC1);
  const int cols = a.cols;
  mqv::parallel_for(mqv::Range(0, a.rows), [&a, &b, &w, &out, cols](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y)
      fuse_raw_row(a.ptr<int16_t>(y), b.ptr<int16_t>(y), w.ptr<uint8_t>(y), out.ptr<int16_t>(y), cols);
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
  // Gains below 32 in Q10 keep every product and sum within 32 bits, and the 32-bit rows take vector
  // lanes; other gains take 64-bit rows.
  const bool narrow = std::max(std::abs(qa), std::abs(qb)) < kNarrowGain && maxv <= INT32_MAX;
  mqv::parallel_for(
      mqv::Range(0, A.rows), [&A, &B, &W, &out, qa, qb, maxv, cols, narrow](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          const uint16_t* pa = A.ptr<uint16_t>(y);
          const uint16_t* pb = B.ptr<uint16_t>(y);
          const uint8_t* pw = W.ptr<uint8_t>(y);
          uint16_t* po = out.ptr<uint16_t>(y);
          if (narrow)
            fuse_rgb_row<int32_t>(
                pa, pb, pw, po, cols,
                {static_cast<int32_t>(qa), static_cast<int32_t>(qb), static_cast<int32_t>(maxv)});
          else
            fuse_rgb_row<int64_t>(pa, pb, pw, po, cols, {qa, qb, maxv});
        }
      });
}

void scale_raw_to_darkest(mqv::Mat& frame, int depth, float ev_darkest, float ev_frame) {
  const double x = std::exp2(15.0 - depth + ev_darkest - ev_frame);
  // As many fraction bits as keep the multiplier within 16 bits, at most 9.
  const int shift = std::clamp(static_cast<int>(16 - std::log2(x) - 1), 0, 9);
  const int64_t mult = saturate_trunc<int32_t>(std::floor(x * (1 << shift) + 0.5));
  const int64_t round = shift > 0 ? int64_t{1} << (shift - 1) : 0;
  const int cols = frame.cols * frame.channels();
  // A multiplier of at most 16 bits keeps every product within 32 bits; a larger one (a gain past
  // 2^15, where the shift has no fraction bits left) takes 64-bit rows.
  const bool narrow = mult <= kNarrowMultiplier;
  mqv::parallel_for(
      mqv::Range(0, frame.rows), [&frame, mult, round, shift, cols, narrow](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          int16_t* p = frame.ptr<int16_t>(y);
          if (narrow)
            scale_row<int32_t>(p, cols, static_cast<int32_t>(mult), static_cast<int32_t>(round), shift);
          else
            scale_row<int64_t>(p, cols, mult, round, shift);
        }
      });
}

LogToneTable log_tone_table(float stops) {
  LogToneTable t{};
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
      for (int k = 0; k < n; ++k) o[k] = static_cast<uint8_t>(table[std::min<int>(in[k], 1023)] >> shift);
    }
  });
}

}  // namespace vorta
