#include "stages/raw/previews.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "stages/raw/bayer.h"
#include "stages/raw/display_gamma.h"
#include "stages/raw/gamma_lut.h"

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
  int offset[4];  // R, G1, G2, B from the cell's top-left sample
};

Prepared prepare(const mqv::Mat& src, const mqv::Mat& dst, const float* gains, int bayer, float digital_gain,
                 int black, int depth) {
  MQV_Assert(src.rows >= (4 * dst.rows));
  MQV_Assert(src.cols >= (4 * dst.cols));
  if (!valid_pattern(bayer)) MQV_Error(mqv::kStsBadArg, "wrong input bayer format");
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
              BayerLayout::offset(layout.phase_of(CfaColour::kB), stride)}};
  return p;
}

// The 4x4 block sums of one output row: per output four reds, eight greens, four blues.
struct BlockSums {
  const int32_t* r;
  const int32_t* g;
  const int32_t* b;
  Rgb at(int x) const { return {r[x], g[x], b[x]}; }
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

Rgb linear10(const Rgb& s, const Prepared& p) {
  auto lin = [&](int32_t sum, int blacks, int32_t gain, int shift) {
    return std::clamp(static_cast<int32_t>((static_cast<int64_t>(sum - blacks * p.black) * gain) >> shift), 0,
                      kMax10);
  };
  return {lin(s.r, 4, p.gr, p.shift), lin(s.g, 8, p.gg, p.shift + 1), lin(s.b, 4, p.gb, p.shift)};
}

int32_t with_gain(int32_t v, int32_t dg) {
  const int64_t t = int64_t{v} * dg;
  return t < 0 ? 0 : t >= (int64_t{1024} << 8) ? kMax10 : static_cast<int32_t>(t >> 8);
}

int32_t shaded(int32_t v, int32_t l) {
  const int64_t t = int64_t{v} * l;
  return t < 0 ? 0 : t >= (int64_t{1024} << 10) ? kMax10 : static_cast<int32_t>(t >> 10);
}

Rgb apply_matrix(const Rgb& v, const float* m) {
  auto row = [&](int k) {
    const float o = (m[k] * static_cast<float>(v.r) + m[k + 1] * static_cast<float>(v.g)) +
                    m[k + 2] * static_cast<float>(v.b);
    return std::clamp(static_cast<int32_t>(o), 0, kMax10);
  };
  return {row(0), row(3), row(6)};
}

// The remaining steps of one output: shading (`lsc`: its row of the Q10 map, or null), matrix.
Rgb finish(Rgb v, const int16_t* lsc, const float* matrix, int x) {
  if (lsc != nullptr) {
    const int32_t l = lsc[x];
    v = {shaded(v.r, l), shaded(v.g, l), shaded(v.b, l)};
  }
  if (matrix != nullptr) v = apply_matrix(v, matrix);
  return v;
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

void check_u8c3(const mqv::Mat& dst) { MQV_Assert(dst.depth() == 0 && dst.channels() == 3); }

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
  check_u8c3(dst);
  over_rows(src, dst, prepared, row.clamp_samples, [&](int y, BlockSums s) {
    const Prepared p = prepared;
    const float* matrix = row.matrix;
    const int16_t* lsc = lsc_row(row, y);
    const int shift = lut_shift;
    const int cols = dst.cols;
    uint8_t* d = dst.ptr(y);
    uint8_t* o = out2.ptr(y);
    for (int x = 0; x < cols; ++x) {
      const Rgb v1 = linear10(s.at(x), p);
      const Rgb v2{with_gain(v1.r, p.dg), with_gain(v1.g, p.dg), with_gain(v1.b, p.dg)};
      store8(d + 3 * x, finish(v2, lsc, matrix, x), lut, shift);
      store8(o + 3 * x, finish(v1, lsc, matrix, x), lut, shift);
    }
  });
}

}  // namespace

void spit_raw_bgr_down4(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const float* gains, int bayer,
                        float digital_gain, int black, int depth, bool use_matrix) {
  const Prepared p = prepare(src, dst, gains, bayer, digital_gain, black, depth);
  two_outputs(src, dst, out2, p, {false, nullptr, use_matrix ? kBuiltInMatrix : nullptr}, preview_gamma_lut,
              6);
}

void spit_raw_bgr_down4_linear10(const mqv::Mat& src, mqv::Mat& dst, const float* gains, int bayer,
                                 float digital_gain, int black, int depth, bool use_matrix) {
  MQV_Assert(dst.depth() == 2 && dst.channels() == 3);
  const Prepared p = prepare(src, dst, gains, bayer, digital_gain, black, depth);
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
    for (int x = 0; x < cols; ++x) {
      const Rgb v1 = linear10(s.at(x), q);
      const Rgb v =
          finish({with_gain(v1.r, q.dg), with_gain(v1.g, q.dg), with_gain(v1.b, q.dg)}, nullptr, m, x);
      px[3 * x] = static_cast<uint16_t>(v.b), px[3 * x + 1] = static_cast<uint16_t>(v.g),
             px[3 * x + 2] = static_cast<uint16_t>(v.r);
    }
  });
}

void spit_raw_bgr_down4_ccm(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const float* gains, int bayer,
                            float digital_gain, int black, int depth, const float* matrix, bool use_given) {
  const Prepared p = prepare(src, dst, gains, bayer, digital_gain, black, depth);
  two_outputs(src, dst, out2, p, {true, nullptr, use_given ? matrix : kBuiltInMatrix}, srgb_table10(), 2);
}

void spit_raw_bgr_down4_lsc(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, const float* gains, int bayer,
                            float digital_gain, int black, int depth, bool use_matrix, const mqv::Mat& lsc) {
  const Prepared p = prepare(src, dst, gains, bayer, digital_gain, black, depth);
  two_outputs(src, dst, out2, p, {true, &lsc, use_matrix ? kBuiltInMatrix : nullptr}, preview_gamma_lut, 6);
}

void spit_raw_bgr_down4_export2(const mqv::Mat& src, mqv::Mat& dst, mqv::Mat& out2, mqv::Mat& out3,
                                const float* gains, int bayer, float digital_gain, int black, int depth,
                                const mqv::Mat& lsc) {
  const Prepared p = prepare(src, dst, gains, bayer, digital_gain, black, depth);
  check_u8c3(dst);
  const PreviewRow third{false, &lsc, kBuiltInMatrix};
  over_rows(src, dst, p, false, [&](int y, BlockSums s) {
    const Prepared q = p;
    const int16_t* l = lsc_row(third, y);
    const int cols = dst.cols;
    uint8_t* d = dst.ptr(y);
    uint8_t* o2 = out2.ptr(y);
    uint8_t* o3 = out3.ptr(y);
    const auto& lut = preview_gamma_lut;
    for (int x = 0; x < cols; ++x) {
      const Rgb v1 = linear10(s.at(x), q);
      store8(d + 3 * x, {with_gain(v1.r, q.dg), with_gain(v1.g, q.dg), with_gain(v1.b, q.dg)}, lut, 6);
      store8(o2 + 3 * x, v1, lut, 6);
      store8(o3 + 3 * x, finish(v1, l, kBuiltInMatrix, x), lut, 6);
    }
  });
}

void spit_raw_bgr_down4_uchar(const mqv::Mat& src, mqv::Mat& dst, const float* gains, int bayer, int black,
                              int depth) {
  const Prepared p = prepare(src, dst, gains, bayer, 1.0f, black, depth);
  check_u8c3(dst);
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
