#include "stages/raw/previews.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "stages/raw/bayer.h"
#include "stages/raw/display_gamma.h"
#include "stages/raw/gamma_lut.h"
#include "stages/raw/raw_checks.h"

namespace vorta {
namespace {

constexpr int32_t kMax10 = 1023;

// Rows = output R, G, B; columns = input R, G, B; every row sums to 1.
constexpr float kBuiltInMatrix[9] = {1.6328125f,  -0.6171875f, -0.015625f,  -0.171875f, 1.3828125f,
                                     -0.2109375f, 0.125f,      -0.8046875f, 1.6796875f};

struct Rgb {
  int32_t r, g, b;
};

// What each member of the family does; everything else is common.
struct PreviewRow {
  bool clamp_samples;  // each sample >= 0 before summing
  const mqv::Mat* lsc;
  const float* matrix;  // null: none
};

struct Prepared {
  int32_t gr, gg, gb, dg;
  int shift;
  int black;
  int offset[4];      // R, G1, G2, B from the cell's top-left sample
  bool narrow_gains;  // the linear step's products stay within 32 bits
  bool narrow_dg;     // so do the digital gain's
};

// A sum of eight 16-bit samples less eight blacks of at most 16 bits stays under 2^19 in magnitude,
// and a value of the 10-bit range under 2^10: gains below these keep their products within 32 bits.
constexpr int32_t kNarrowGain = 1 << 12;
constexpr int32_t kNarrowDigitalGain = 1 << 21;
constexpr int32_t kNarrowBlack = 32767;

// The output's type: 8-bit three-channel, or 16-bit three-channel for the linear member.
enum class DstType { kU8C3, kU16C3 };

// `member` is the entry that the caller called, which the checks' reports name. The checks run in a
// fixed order, so that a call with several faults always reports the same one: the two sizes, the
// output's type, then the Bayer pattern.
Prepared prepare(const char* member, const mqv::Mat& src, const mqv::Mat& dst, DstType dst_type,
                 const float* gains, int bayer, float digital_gain, int black, int depth) {
  RAW_ASSERT(src.rows >= (4 * dst.rows), "src_h >= (4 * dst_h)", member, kRawProcessSource);
  RAW_ASSERT(src.cols >= (4 * dst.cols), "src_w >= (4 * dst_w)", member, kRawProcessSource);
  if (dst_type == DstType::kU16C3)
    RAW_ASSERT(dst.depth() == 2 && dst.channels() == 3, "dst.depth() == 2 && dst.channels() == 3", member,
               kRawProcessSource);
  else
    RAW_ASSERT(dst.depth() == 0 && dst.channels() == 3, "dst.depth() == 0 && dst.channels() == 3", member,
               kRawProcessSource);
  if (!valid_pattern(bayer))
    RAW_ERROR(mqv::kStsBadArg, member, kRawProcessSource, "wrong input bayer format");
  const BayerLayout layout{bayer};
  const int stride = src.step / 2;
  Prepared p{static_cast<int32_t>(gains[0] * 256.0f),
             static_cast<int32_t>(gains[1] * 256.0f),
             static_cast<int32_t>(gains[2] * 256.0f),
             static_cast<int32_t>(digital_gain * 256.0f),
             depth,
             black,
             {BayerLayout::offset(layout.phase_of(CfaColour::kR), stride),
              BayerLayout::offset(layout.phase_of(CfaColour::kGr), stride),
              BayerLayout::offset(layout.phase_of(CfaColour::kGb), stride),
              BayerLayout::offset(layout.phase_of(CfaColour::kB), stride)},
             false,
             false};
  auto below = [](int32_t v, int32_t limit) { return v > -limit && v < limit; };
  p.narrow_gains = below(p.gr, kNarrowGain) && below(p.gg, kNarrowGain) && below(p.gb, kNarrowGain) &&
                   below(p.black, kNarrowBlack + 1);
  p.narrow_dg = below(p.dg, kNarrowDigitalGain);
  return p;
}

// The 4x4 block sums of one output row: per output four reds, eight greens, four blues.
struct BlockSums {
  const int32_t* r;
  const int32_t* g;
  const int32_t* b;
};

// Sums each output's four samples of one phase: two in each of the block's two cell rows.
template <bool Clamp>
void phase_sums(const int16_t* top, const int16_t* bottom, int cols, int32_t* out, bool add) {
  auto v = [](int16_t s) -> int32_t { return Clamp ? std::max<int32_t>(s, 0) : s; };
  for (int x = 0; x < cols; ++x) {
    const int32_t s = (v(top[4 * x]) + v(top[4 * x + 2])) + (v(bottom[4 * x]) + v(bottom[4 * x + 2]));
    out[x] = add ? out[x] + s : s;
  }
}

template <bool Clamp>
void block_row(const mqv::Mat& src, const Prepared& p, int y, int cols, int32_t* r, int32_t* g, int32_t* b) {
  const int16_t* top = src.ptr<int16_t>(4 * y);
  const int16_t* bottom = src.ptr<int16_t>(4 * y + 2);
  phase_sums<Clamp>(top + p.offset[0], bottom + p.offset[0], cols, r, false);
  phase_sums<Clamp>(top + p.offset[1], bottom + p.offset[1], cols, g, false);
  phase_sums<Clamp>(top + p.offset[2], bottom + p.offset[2], cols, g, true);
  phase_sums<Clamp>(top + p.offset[3], bottom + p.offset[3], cols, b, false);
}

const int16_t* lsc_row(const PreviewRow& row, int y) {
  return row.lsc != nullptr && !row.lsc->empty() ? row.lsc->ptr<int16_t>(y) : nullptr;
}

template <typename Lut>
void store8(uint8_t* px, const Rgb& v, const Lut& lut, int shift) {
  px[0] = static_cast<uint8_t>(lut[v.b] >> shift);
  px[1] = static_cast<uint8_t>(lut[v.g] >> shift);
  px[2] = static_cast<uint8_t>(lut[v.r] >> shift);
}

// The finishing steps of an output, on chunks of a row's outputs, a channel a plane, so that each
// step is a plain loop that takes vector lanes; only the curve lookups and the interleaved stores
// stay scalar. T is the width of the products: 32 bits where Prepared finds that they fit.
constexpr int kChunk = 64;

struct Planes {
  int32_t r[kChunk], g[kChunk], b[kChunk];
};

// The block sums less their blacks, times the colour's gain, to the 10-bit range.
template <typename T>
void linear10_lanes(const int32_t* r, const int32_t* g, const int32_t* b, int n, const Prepared& p,
                    Planes& v) {
  const int32_t black = p.black;
  const T gr = p.gr, gg = p.gg, gb = p.gb;
  const int shift = p.shift;
  for (int x = 0; x < n; ++x) {
    v.r[x] = std::clamp(static_cast<int32_t>((static_cast<T>(r[x] - 4 * black) * gr) >> shift), 0, kMax10);
    v.g[x] =
        std::clamp(static_cast<int32_t>((static_cast<T>(g[x] - 8 * black) * gg) >> (shift + 1)), 0, kMax10);
    v.b[x] = std::clamp(static_cast<int32_t>((static_cast<T>(b[x] - 4 * black) * gb) >> shift), 0, kMax10);
  }
}

void linear10_chunk(const BlockSums& s, int x0, int n, const Prepared& p, Planes& v) {
  if (p.narrow_gains)
    linear10_lanes<int32_t>(s.r + x0, s.g + x0, s.b + x0, n, p, v);
  else
    linear10_lanes<int64_t>(s.r + x0, s.g + x0, s.b + x0, n, p, v);
}

// The digital gain in Q8, clamped to the 10-bit range.
template <typename T>
void gain_lanes(const int32_t* in, int32_t* out, int n, T dg) {
  for (int x = 0; x < n; ++x) out[x] = static_cast<int32_t>(std::clamp<T>((in[x] * dg) >> 8, 0, kMax10));
}

void gain_chunk(const Planes& in, int n, const Prepared& p, Planes& out) {
  for (auto [from, to] : {std::pair{in.r, out.r}, std::pair{in.g, out.g}, std::pair{in.b, out.b}}) {
    if (p.narrow_dg)
      gain_lanes<int32_t>(from, to, n, p.dg);
    else
      gain_lanes<int64_t>(from, to, n, p.dg);
  }
}

// The remaining steps: shading by the Q10 map's row (a 10-bit value times a 16-bit gain fits 32
// bits), then the colour matrix; either may be absent.
void finish_chunk(Planes& v, const int16_t* lsc, const float* m, int n) {
  if (lsc != nullptr) {
    for (int32_t* c : {v.r, v.g, v.b})
      for (int x = 0; x < n; ++x) c[x] = std::clamp((c[x] * int32_t{lsc[x]}) >> 10, 0, kMax10);
  }
  if (m != nullptr) {
    const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7],
                m8 = m[8];
    for (int x = 0; x < n; ++x) {
      const float r = static_cast<float>(v.r[x]), g = static_cast<float>(v.g[x]),
                  b = static_cast<float>(v.b[x]);
      v.r[x] = std::clamp(static_cast<int32_t>((m0 * r + m1 * g) + m2 * b), 0, kMax10);
      v.g[x] = std::clamp(static_cast<int32_t>((m3 * r + m4 * g) + m5 * b), 0, kMax10);
      v.b[x] = std::clamp(static_cast<int32_t>((m6 * r + m7 * g) + m8 * b), 0, kMax10);
    }
  }
}

template <typename Lut>
void store8_chunk(uint8_t* px, const Planes& v, int n, const Lut& lut, int shift) {
  for (int x = 0; x < n; ++x) store8(px + 3 * x, {v.r[x], v.g[x], v.b[x]}, lut, shift);
}

// Runs body(y, sums) on each output row with that row's block sums. The bodies copy what they read
// into locals first: their byte stores would otherwise reload it through every pointer.
template <typename Body>
void over_rows(const mqv::Mat& src, const mqv::Mat& dst, const Prepared& p, bool clamp, const Body& body) {
  const int cols = dst.cols;
  mqv::parallel_for(
      mqv::Range(0, dst.rows),
      [&](const mqv::Range& range) {
        std::vector<int32_t> sums(static_cast<size_t>(3) * cols);
        int32_t* r = sums.data();
        int32_t* g = r + cols;
        int32_t* b = g + cols;
        for (int y = range.start; y < range.end; ++y) {
          if (clamp)
            block_row<true>(src, p, y, cols, r, g, b);
          else
            block_row<false>(src, p, y, cols, r, g, b);
          body(y, BlockSums{r, g, b});
        }
      },
      static_cast<double>(int64_t{dst.rows} * cols / 65536));
}

// The two-output members: dst gained, out2 not, both through `row` and the curve.
template <typename Lut>
void two_outputs(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const Prepared& prepared,
                 const PreviewRow& row, const Lut& lut, int lut_shift) {
  over_rows(src, dst, prepared, row.clamp_samples, [&](int y, BlockSums s) {
    const Prepared p = prepared;
    const float* matrix = row.matrix;
    const int16_t* lsc = lsc_row(row, y);
    const int shift = lut_shift;
    const int cols = dst.cols;
    uint8_t* d = dst.ptr(y);
    uint8_t* o = out2.ptr(y);
    Planes v1, v2;
    for (int x0 = 0; x0 < cols; x0 += kChunk) {
      const int n = std::min(kChunk, cols - x0);
      const int16_t* l = lsc != nullptr ? lsc + x0 : nullptr;
      linear10_chunk(s, x0, n, p, v1);
      gain_chunk(v1, n, p, v2);
      finish_chunk(v2, l, matrix, n);
      store8_chunk(d + 3 * x0, v2, n, lut, shift);
      finish_chunk(v1, l, matrix, n);
      store8_chunk(o + 3 * x0, v1, n, lut, shift);
    }
  });
}

}  // namespace

void spit_raw_bgr_down4(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const float* gains, int bayer,
                        float digital_gain, int black, int depth, bool use_matrix) {
  const Prepared p =
      prepare("spit_raw_bgr_down4", src, dst, DstType::kU8C3, gains, bayer, digital_gain, black, depth);
  two_outputs(src, dst, out2, p, {false, nullptr, use_matrix ? kBuiltInMatrix : nullptr}, preview_gamma_lut,
              6);
}

void spit_raw_bgr_down4_linear10(const mqv::Mat& src, mqv::Mat& dst, const float* gains, int bayer,
                                 float digital_gain, int black, int depth, bool use_matrix) {
  const Prepared p = prepare("spit_raw_bgr_down4_linear10", src, dst, DstType::kU16C3, gains, bayer,
                             digital_gain, black, depth);
  MQV_LOG_AT(2, "spit_raw_bgr_down4_linear10 dst_w=%d, dst_h=%d, raw data=%p,dst_data=%p", dst.cols, dst.rows,
             static_cast<const void*>(src.data), static_cast<const void*>(dst.data));
  MQV_LOG_AT(2, "spit_raw_bgr_down4_linear10 digital_gain=%f, black=%d, depth=%d, use_ccm=%d",
             static_cast<double>(digital_gain), black, depth, use_matrix ? 1 : 0);
  MQV_LOG_AT(2, "spit_raw_bgr_down4_linear10 gain=%d, %d, %d", p.gr, p.gg, p.gb);
  const float* matrix = use_matrix ? kBuiltInMatrix : nullptr;
  over_rows(src, dst, p, true, [&](int y, BlockSums s) {
    const Prepared q = p;
    const float* m = matrix;
    const int cols = dst.cols;
    uint16_t* px = dst.ptr<uint16_t>(y);
    Planes v1, v;
    for (int x0 = 0; x0 < cols; x0 += kChunk) {
      const int n = std::min(kChunk, cols - x0);
      linear10_chunk(s, x0, n, q, v1);
      gain_chunk(v1, n, q, v);
      finish_chunk(v, nullptr, m, n);
      uint16_t* o = px + 3 * x0;
      for (int x = 0; x < n; ++x) {
        o[3 * x] = static_cast<uint16_t>(v.b[x]), o[3 * x + 1] = static_cast<uint16_t>(v.g[x]),
              o[3 * x + 2] = static_cast<uint16_t>(v.r[x]);
      }
    }
  });
}

void spit_raw_bgr_down4_ccm(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const float* gains, int bayer,
                            float digital_gain, int black, int depth, const float* matrix, bool use_given) {
  const Prepared p =
      prepare("spit_raw_bgr_down4_ccm", src, dst, DstType::kU8C3, gains, bayer, digital_gain, black, depth);
  two_outputs(src, dst, out2, p, {true, nullptr, use_given ? matrix : kBuiltInMatrix}, srgb_table10(), 2);
}

void spit_raw_bgr_down4_lsc(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const float* gains, int bayer,
                            float digital_gain, int black, int depth, bool use_matrix, const mqv::Mat& lsc) {
  const Prepared p =
      prepare("spit_raw_bgr_down4_lsc", src, dst, DstType::kU8C3, gains, bayer, digital_gain, black, depth);
  two_outputs(src, dst, out2, p, {true, &lsc, use_matrix ? kBuiltInMatrix : nullptr}, preview_gamma_lut, 6);
}

void spit_raw_bgr_down4_export2(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, mqv::Mat& out3,
                                const float* gains, int bayer, float digital_gain, int black, int depth,
                                const mqv::Mat& lsc) {
  const Prepared p = prepare("spit_raw_bgr_down4_export2", src, dst, DstType::kU8C3, gains, bayer,
                             digital_gain, black, depth);
  const PreviewRow third{false, &lsc, kBuiltInMatrix};
  over_rows(src, dst, p, false, [&](int y, BlockSums s) {
    const Prepared q = p;
    const int16_t* l = lsc_row(third, y);
    const int cols = dst.cols;
    uint8_t* d = dst.ptr(y);
    uint8_t* o2 = out2.ptr(y);
    uint8_t* o3 = out3.ptr(y);
    const auto& lut = preview_gamma_lut;
    Planes v1, v2;
    for (int x0 = 0; x0 < cols; x0 += kChunk) {
      const int n = std::min(kChunk, cols - x0);
      linear10_chunk(s, x0, n, q, v1);
      gain_chunk(v1, n, q, v2);
      store8_chunk(d + 3 * x0, v2, n, lut, 6);
      store8_chunk(o2 + 3 * x0, v1, n, lut, 6);
      finish_chunk(v1, l != nullptr ? l + x0 : nullptr, kBuiltInMatrix, n);
      store8_chunk(o3 + 3 * x0, v1, n, lut, 6);
    }
  });
}

void spit_raw_bgr_down4_uchar(const mqv::Mat& src, mqv::Mat& dst, const float* gains, int bayer, int black,
                              int depth) {
  const Prepared p =
      prepare("spit_raw_bgr_down4_uchar", src, dst, DstType::kU8C3, gains, bayer, 1.0f, black, depth);
  over_rows(src, dst, p, false, [&](int y, BlockSums s) {
    const Prepared q = p;
    auto sat = [&](int32_t sum, int blacks, int32_t gain, int shift) {
      return static_cast<uint8_t>(
          std::clamp(static_cast<int32_t>((int64_t{sum - blacks * q.black} * gain) >> shift), 0, 255));
    };
    const int cols = dst.cols;
    uint8_t* px = dst.ptr(y);
    for (int x = 0; x < cols; ++x) {
      px[3 * x] = sat(s.b[x], 4, q.gb, q.shift + 2);
      px[3 * x + 1] = sat(s.g[x], 8, q.gg, q.shift + 3);
      px[3 * x + 2] = sat(s.r[x], 4, q.gr, q.shift + 2);
    }
  });
}

void rgb_lin10_to_gamma8(const mqv::Mat& src, mqv::Mat& dst) {
  mqv::parallel_for(mqv::Range(0, src.rows), [&](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const uint16_t* in = src.ptr<uint16_t>(y);
      uint8_t* out = dst.ptr(y);
      for (int i = 0; i < 3 * src.cols; ++i)
        out[i] = static_cast<uint8_t>(preview_gamma_lut[std::min<int>(in[i], kMax10)] >> 6);
    }
  });
}

}  // namespace vorta
