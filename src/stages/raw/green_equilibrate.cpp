#include <cmath>
#include <cstdlib>

#include <hwy/highway.h>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"
#include "stages/raw/bayer.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/raw_checks.h"

namespace vorta::raw_engine {

namespace {

namespace hn = hwy::HWY_NAMESPACE;

// The greens are read as signed 16-bit, here and by the demosaic after it.
constexpr float kTop = 32767.0f;

// The greens around one row: g[3 + dr] is the dense green plane's row rr + dr, and a green dc
// columns from a green of the row's parity p sits (p + dc) >> 1 entries from it.
struct GreenRows {
  const int16_t* g[7];
  int p;
  int at(int q, int dr, int dc) const { return g[3 + dr][q + ((p + dc) >> 1)]; }
};

// The rule for the green at column cc = 2 q + p: true, with its new value, where it moves.
bool equilibrated(const GreenRows& r, int q, float limit, float thresh, uint16_t& value) {
  auto G = [&](int dr, int dc) -> int32_t { return r.at(q, dr, dc); };
  const int32_t o1[4] = {G(-1, -1), G(-1, 1), G(1, -1), G(1, 1)};
  const int32_t o2[4] = {G(-2, 0), G(2, 0), G(0, -2), G(0, 2)};
  int32_t c1 = 0, c2 = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      c1 += std::abs(o1[i] - o1[j]);
      c2 += std::abs(o2[i] - o2[j]);
    }
  }
  const int32_t d = std::abs(o1[0] + o1[1] + o1[2] + o1[3] - (o2[0] + o2[1] + o2[2] + o2[3]));
  if (!(limit * static_cast<float>(d) > static_cast<float>(c1 + c2))) return false;
  const int32_t gin = G(0, 0);
  auto estimate = [&](int dr, int dc) { return G(dr, dc) + ((gin - G(2 * dr, 2 * dc)) >> 1); };
  auto weight = [&](int dr, int dc) {
    const int64_t a = G(3 * dr, 3 * dc) - G(dr, dc);
    const int64_t b = gin - G(2 * dr, 2 * dc);
    return 1.0f / static_cast<float>(a * a + b * b + 1);
  };
  const float wse = weight(1, 1), wnw = weight(-1, -1), wne = weight(-1, 1), wsw = weight(1, -1);
  const float ginterp =
      (wse * static_cast<float>(estimate(1, 1)) + wnw * static_cast<float>(estimate(-1, -1)) +
       wne * static_cast<float>(estimate(-1, 1)) + wsw * static_cast<float>(estimate(1, -1))) /
      (wse + wnw + wne + wsw);
  const float fg = static_cast<float>(gin);
  if (!(ginterp - fg < thresh * (ginterp + fg))) return false;
  // Near the top of a 15-bit frame the estimates overshoot; a sample past kTop would be read back
  // negative, a black pixel in a clipped highlight.
  const float v = std::round(0.5f * (ginterp + fg));
  value = static_cast<uint16_t>(v < 0 ? 0 : v > kTop ? kTop : v);
  return true;
}

// The rule for greens q .. q + 3 of the row at once, four lanes of the same operations in the same
// order. A weight's integer a a + b b + 1 is exact in a double, so that its rounding to float is the
// integer's own; the rounding of the result is half away from zero. Lanes that move get their value
// in value[] and a set bit in the answer.
unsigned equilibrated4(const GreenRows& r, int q, float limit, float thresh, uint16_t* value) {
  const hn::FixedTag<int32_t, 4> di;
  const hn::Rebind<int16_t, decltype(di)> d16;
  const hn::Rebind<float, decltype(di)> df;
  const hn::Half<decltype(di)> hi;
  const hn::Rebind<double, decltype(hi)> dd;
  const hn::Rebind<float, decltype(hi)> dh;
  auto G = [&](int dr, int dc) {
    return hn::PromoteTo(di, hn::LoadU(d16, r.g[3 + dr] + q + ((r.p + dc) >> 1)));
  };
  const auto o10 = G(-1, -1), o11 = G(-1, 1), o12 = G(1, -1), o13 = G(1, 1);
  const auto o20 = G(-2, 0), o21 = G(2, 0), o22 = G(0, -2), o23 = G(0, 2);
  const auto ad = [](auto a, auto b) { return hn::Abs(hn::Sub(a, b)); };
  const auto c1 =
      hn::Add(hn::Add(hn::Add(hn::Add(hn::Add(ad(o10, o11), ad(o10, o12)), ad(o10, o13)), ad(o11, o12)),
                      ad(o11, o13)),
              ad(o12, o13));
  const auto c2 =
      hn::Add(hn::Add(hn::Add(hn::Add(hn::Add(ad(o20, o21), ad(o20, o22)), ad(o20, o23)), ad(o21, o22)),
                      ad(o21, o23)),
              ad(o22, o23));
  const auto d =
      ad(hn::Add(hn::Add(hn::Add(o10, o11), o12), o13), hn::Add(hn::Add(hn::Add(o20, o21), o22), o23));
  const auto pass =
      hn::Gt(hn::Mul(hn::Set(df, limit), hn::ConvertTo(df, d)), hn::ConvertTo(df, hn::Add(c1, c2)));
  if (hn::AllFalse(df, pass)) return 0;
  const auto gin = G(0, 0);
  const auto estimate = [&](int dr, int dc) {
    return hn::ConvertTo(df, hn::Add(G(dr, dc), hn::ShiftRight<1>(hn::Sub(gin, G(2 * dr, 2 * dc)))));
  };
  const auto one = hn::Set(df, 1.0f);
  // a a + b b + 1 of two lanes in doubles, rounded to float.
  const auto square_sum = [&](auto a32, auto b32) {
    const auto a = hn::PromoteTo(dd, a32), b = hn::PromoteTo(dd, b32);
    return hn::DemoteTo(dh, hn::Add(hn::Add(hn::Mul(a, a), hn::Mul(b, b)), hn::Set(dd, 1.0)));
  };
  const auto weight = [&](int dr, int dc) {
    const auto a = hn::Sub(G(3 * dr, 3 * dc), G(dr, dc));
    const auto b = hn::Sub(gin, G(2 * dr, 2 * dc));
    const auto low = square_sum(hn::LowerHalf(a), hn::LowerHalf(b));
    const auto high = square_sum(hn::UpperHalf(hi, a), hn::UpperHalf(hi, b));
    return hn::Div(one, hn::Combine(df, high, low));
  };
  const auto wse = weight(1, 1), wnw = weight(-1, -1), wne = weight(-1, 1), wsw = weight(1, -1);
  const auto num = hn::Add(hn::Add(hn::Add(hn::Mul(wse, estimate(1, 1)), hn::Mul(wnw, estimate(-1, -1))),
                                   hn::Mul(wne, estimate(-1, 1))),
                           hn::Mul(wsw, estimate(1, -1)));
  const auto ginterp = hn::Div(num, hn::Add(hn::Add(hn::Add(wse, wnw), wne), wsw));
  const auto fg = hn::ConvertTo(df, gin);
  const auto moves =
      hn::And(pass, hn::Lt(hn::Sub(ginterp, fg), hn::Mul(hn::Set(df, thresh), hn::Add(ginterp, fg))));
  const auto x = hn::Mul(hn::Set(df, 0.5f), hn::Add(ginterp, fg));
  const auto whole = hn::Trunc(x);
  const auto rounded = hn::IfThenElse(hn::Lt(hn::Abs(hn::Sub(x, whole)), hn::Set(df, 0.5f)), whole,
                                      hn::Add(whole, hn::CopySign(one, x)));
  const auto v = hn::ConvertTo(di, hn::Min(hn::Max(rounded, hn::Zero(df)), hn::Set(df, kTop)));
  alignas(16) int32_t lanes[4];
  hn::Store(v, di, lanes);
  unsigned bits = 0;
  alignas(16) int32_t flags[4];
  hn::Store(hn::VecFromMask(di, hn::RebindMask(di, moves)), di, flags);
  for (int k = 0; k < 4; ++k) {
    value[k] = static_cast<uint16_t>(lanes[k]);
    if (flags[k] != 0) bits |= 1u << k;
  }
  return bits;
}

}  // namespace

void green_equilibrate(mqv::Mat& raw, mqv::Mat& scratch, float thresh, int pat) {
  if (thresh <= 0.001f) return;  // also 0.001 given as a float
  RAW_ASSERT(pat >= 0 && pat <= 3, "pat >= 0 && pat <= 3", "green_equilibrate", kRawEngineSource);
  const BayerLayout layout{pat};
  const int rows = raw.rows;
  const int cols = raw.cols;
  const int half = (cols + 1) / 2;
  RAW_ASSERT(int64_t{scratch.rows} * scratch.step >= int64_t{rows} * half * 2,
             "scratch.rows * scratch.step >= rows * (cols / 2) * 2", "green_equilibrate", kRawEngineSource);
  // A dense plane of the green samples of each row, so that the pass reads the originals only.
  const mqv::Mat greens(rows, half, mqv::MQV_16SC1, scratch.data, half * 2);
  const double stripes = static_cast<double>(int64_t{rows} * cols / 131072);
  mqv::parallel_for(
      mqv::Range(0, rows),
      [&raw, &greens, layout, cols](const mqv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
          const uint16_t* in = raw.ptr<uint16_t>(r);
          int16_t* out = greens.ptr<int16_t>(r);
          for (int c = layout.is_green(BayerLayout::phase(r, 0)) ? 0 : 1; c < cols; c += 2)
            out[c >> 1] = static_cast<int16_t>(in[c]);
        }
      },
      stripes);
  const float limit = thresh * 8.0f;
  // Greens from column 4 or 5 (the first of the row's parity) to before cols - 6; rows are read
  // through local pointers, as the build lets every 16-bit store alias the headers.
  mqv::parallel_for(
      mqv::Range(4, rows - 4),
      [&raw, &greens, layout, cols, limit, thresh](const mqv::Range& range) {
        for (int rr = range.start; rr < range.end; ++rr) {
          uint16_t* row = raw.ptr<uint16_t>(rr);
          GreenRows g{{}, layout.is_green(BayerLayout::phase(rr, 0)) ? 0 : 1};
          for (int k = 0; k < 7; ++k) g.g[k] = greens.ptr<int16_t>(rr + k - 3);
          const int first = (4 + g.p) >> 1;           // q of the first green
          const int end = (cols - 6 - g.p + 1) >> 1;  // q past the last green before cols - 6
          int q = first;
          uint16_t value[4];
          for (; q + 4 <= end; q += 4) {
            const unsigned moved = equilibrated4(g, q, limit, thresh, value);
            for (int k = 0; k < 4; ++k)
              if (moved & (1u << k)) row[2 * (q + k) + g.p] = value[k];
          }
          for (; q < end; ++q)
            if (equilibrated(g, q, limit, thresh, value[0])) row[2 * q + g.p] = value[0];
        }
      },
      stripes);
}

}  // namespace vorta::raw_engine
