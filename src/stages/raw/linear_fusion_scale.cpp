#include "stages/raw/linear_fusion_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "stages/raw/bayer.h"
#include "stages/raw/gamma_lut.h"

namespace vorta {
namespace {

int32_t preview_scale(float s) { return static_cast<int32_t>(static_cast<double>(s * 1024.0f) + 0.5); }

uint8_t preview_byte(int64_t sum, int32_t qp) {
  const int64_t t = (sum >> 8) * qp;
  return static_cast<uint8_t>(preview_gamma_lut[t < 0 ? 0 : std::min<int64_t>(1023, t >> 10)] >> 6);
}

// Fills the quarter-size preview P at scale sP, in parallel over its rows: each preview pixel is the
// gamma byte of the sums over its 4 x 4 block of the values that `row(y, width, sums)` forms for the
// first `width` pixels of the full frame's row y and adds, pixel x's channel c, to sums[3 (x / 4) + c].
// The sums are whole numbers, the same in any order. `frame` sets the grain of the work.
template <typename Row>
void preview_down4(const mqv::Mat& frame, mqv::Mat& P, float sP, const Row& row) {
  const int32_t qp = preview_scale(sP);
  mqv::parallel_for(
      mqv::Range(0, P.rows),
      [&](const mqv::Range& r) {
        std::vector<int64_t> sums(static_cast<size_t>(3) * P.cols);
        for (int py = r.start; py < r.end; ++py) {
          std::fill(sums.begin(), sums.end(), 0);
          for (int y = 4 * py; y < 4 * py + 4; ++y) row(y, 4 * P.cols, sums.data());
          uint8_t* out = P.ptr(py);
          for (int i = 0; i < 3 * P.cols; ++i) out[i] = preview_byte(sums[i], qp);
        }
      },
      static_cast<double>(int64_t{frame.rows} * frame.cols / 262144));
}

}  // namespace

int linear_fusion_shift(float sA, float sB) {
  const float larger = std::max(sA, sB);
  if (!(larger > 0.0f)) return 10;
  const int r = static_cast<int>(static_cast<double>(std::log2(larger)) + 0.5);
  return r <= 6 ? 10 : 16 - r;
}

namespace {

// The blend's constants. Where a stretch of pixels has samples and weights small enough, every
// product and sum of the rule stays within 32 bits: the stretch is blended in 32-bit lanes, which
// the compiler vectorises, and gives the 64-bit rule's values.
struct BlendRule {
  int64_t ka, kb, top;
  int shift;
  bool narrow;          ///< the scales, shift and depth allow the 32-bit form at all
  uint32_t maxA, maxB;  ///< the largest samples of A and B whose scaled products stay within 32 bits
};

constexpr int kNarrowBlendBits = 24;  // 128 top + 64 stays below 2^31
constexpr int kBlendChunk = 64;       // pixels; a multiple of the preview's 4
constexpr uint32_t kFullWeight = 128;

BlendRule blend_rule(int64_t ka, int64_t kb, int shift, int n) {
  BlendRule r{ka, kb, (int64_t{1} << n) - 1, shift, false, 0, 0};
  r.narrow = ka >= 0 && kb >= 0 && shift >= 0 && shift < 32 && n >= 0 && n <= kNarrowBlendBits;
  if (r.narrow) {
    r.maxA = ka == 0 ? UINT16_MAX : static_cast<uint32_t>(std::min<int64_t>(UINT32_MAX / ka, UINT16_MAX));
    r.maxB = kb == 0 ? UINT16_MAX : static_cast<uint32_t>(std::min<int64_t>(UINT32_MAX / kb, UINT16_MAX));
  }
  return r;
}

// Blends the first `width` pixels of a row as the rule states it, adding each fused value into
// sums[3 (x / 4) + c].
void blend_row_wide(uint16_t* a, uint16_t* b, const uint8_t* w, int width, const BlendRule& k,
                    int64_t* sums) {
  const int64_t ka = k.ka, kb = k.kb, top = k.top;
  const int shift = k.shift;
  for (int x = 0; x < width; ++x) {
    const int64_t wt = w[x];
    for (int c = 0; c < 3; ++c) {
      const int64_t va = std::min((ka * a[3 * x + c]) >> shift, top);
      const int64_t vb = std::min((kb * b[3 * x + c]) >> shift, top);
      const int64_t f = (vb * wt + va * (128 - wt) + 64) >> 7;
      a[3 * x + c] = static_cast<uint16_t>(f & 0xFFFF);
      b[3 * x + c] = static_cast<uint16_t>((f >> 16) & 0xFFFF);
      sums[3 * (x / 4) + c] += f;
    }
  }
}

// The same for n pixels (a multiple of 4) whose samples are at most k.maxA and k.maxB and whose
// weights are at most 128, in 32-bit lanes; `fused` holds the row's values for the block sums.
void blend_row_narrow(uint16_t* a, uint16_t* b, const uint8_t* w, int n, const BlendRule& k, uint32_t* fused,
                      int64_t* sums) {
  const auto ka = static_cast<uint32_t>(k.ka), kb = static_cast<uint32_t>(k.kb);
  const auto top = static_cast<uint32_t>(k.top);
  const int shift = k.shift;
  for (int x = 0; x < n; ++x) {
    const uint32_t wt = w[x], wr = kFullWeight - wt;
    for (int c = 0; c < 3; ++c) {
      const uint32_t va = std::min((ka * a[3 * x + c]) >> shift, top);
      const uint32_t vb = std::min((kb * b[3 * x + c]) >> shift, top);
      const uint32_t f = (vb * wt + va * wr + 64) >> 7;
      a[3 * x + c] = static_cast<uint16_t>(f & 0xFFFF);
      b[3 * x + c] = static_cast<uint16_t>(f >> 16);
      fused[3 * x + c] = f;
    }
  }
  for (int j = 0; j < n / 4; ++j)
    for (int c = 0; c < 3; ++c) {
      const uint32_t* f = fused + 12 * j + c;
      sums[3 * j + c] += int64_t{f[0]} + f[3] + f[6] + f[9];
    }
}

template <typename T>
T largest(const T* v, int n) {
  T m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, v[i]);
  return m;
}

}  // namespace

void bgr_scale_linearfusion_separate_down4(mqv::Mat& A, float sA, mqv::Mat& B, float sB, const mqv::Mat& W,
                                           int n, mqv::Mat& P, float sP) {
  const int sh = linear_fusion_shift(sA, sB);
  const float unit = std::ldexp(1.0f, sh);
  const BlendRule rule =
      blend_rule(static_cast<int64_t>(unit * sA + 0.5f), static_cast<int64_t>(unit * sB + 0.5f), sh, n);
  preview_down4(B, P, sP, [&](int y, int width, int64_t* sums) {
    uint16_t* a = A.ptr<uint16_t>(y);
    uint16_t* b = B.ptr<uint16_t>(y);
    const uint8_t* w = W.ptr(y);
    // A copy, which the stores into the rows cannot reach: the loops need not reload it.
    const BlendRule k = rule;
    uint32_t fused[3 * kBlendChunk];
    for (int x0 = 0; x0 < width; x0 += kBlendChunk) {
      const int m = std::min(kBlendChunk, width - x0);
      uint16_t* ac = a + 3 * x0;
      uint16_t* bc = b + 3 * x0;
      const uint8_t* wc = w + x0;
      int64_t* sc = sums + 3 * (x0 / 4);
      if (k.narrow && m % 4 == 0 && largest(ac, 3 * m) <= k.maxA && largest(bc, 3 * m) <= k.maxB &&
          largest(wc, m) <= kFullWeight)
        blend_row_narrow(ac, bc, wc, m, k, fused, sc);
      else
        blend_row_wide(ac, bc, wc, m, k, sc);
    }
  });
}

void bgr16_to_bgr32_scale_separate_down4(mqv::Mat& S, mqv::Mat& L, float s, int n, mqv::Mat& P, float sP) {
  const auto q = static_cast<int64_t>(s * 1024.0f + 0.5f);
  const int64_t mask = (int64_t{1} << n) - 1;
  preview_down4(S, P, sP, [&](int y, int width, int64_t* sums) {
    int16_t* src = S.ptr<int16_t>(y);
    uint16_t* low = L.ptr<uint16_t>(y);
    const int64_t k = q, top = mask;
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int64_t v = std::min((std::clamp<int64_t>(src[3 * x + c], 0, 16383) * k) >> 10, top);
        low[3 * x + c] = static_cast<uint16_t>(v & 0xFFFF);
        src[3 * x + c] = static_cast<int16_t>(v >> 16);
        sums[3 * (x / 4) + c] += v;
      }
    }
  });
}

void get_linear_g_half(const mqv::Mat& raw, mqv::Mat& dst, int bayer, int in_bits, int out_bits) {
  if (!valid_pattern(bayer)) MQV_Error(mqv::kStsBadArg, "wrong input bayer format");
  const mqv::Mat src = raw;  // dst may be created over nothing that src shares
  dst.create(src.rows / 2, src.cols / 2, mqv::MQV_16SC1);
  const BayerLayout layout{bayer};
  const int g1 = layout.phase_of(CfaColour::kGr), g2 = layout.phase_of(CfaColour::kGb);
  const int shift = in_bits - out_bits + 1;
  mqv::parallel_for(
      mqv::Range(0, dst.rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          const int16_t* top = src.ptr<int16_t>(2 * y);
          const int16_t* bottom = src.ptr<int16_t>(2 * y + 1);
          int16_t* out = dst.ptr<int16_t>(y);
          auto at = [&](int phase, int x) -> int32_t {
            return std::max<int32_t>((phase >> 1 ? bottom : top)[2 * x + (phase & 1)], 0);
          };
          for (int x = 0; x < dst.cols; ++x) out[x] = static_cast<int16_t>((at(g1, x) + at(g2, x)) >> shift);
        }
      },
      static_cast<double>(int64_t{src.rows / 2} * (src.cols / 2) / 65536));
}

}  // namespace vorta
