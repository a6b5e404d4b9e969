#include "modules/plev/dis_densify.h"

#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <vector>

namespace vorta::plev {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// The two source pixels of a bilinear value are read as one unaligned 32-bit word: the upper row's
// pair in the word's low bytes, the lower row's in its high bytes (read from two bytes before the
// pair), so that neither read passes the image.
static_assert(std::endian::native == std::endian::little);

// The patches that cover each pixel of a line of n, first[x] to last[x], as the pixels are visited:
// last is the latest patch that has started and fits in the line; first moves on by one at the end of
// each patch's span, never past last, so the last patch keeps covering the pixels beyond it. The
// arrays run on to `padded` with no patch.
void coverage(int n, int patch, int stride, int padded, std::vector<int32_t>& first,
              std::vector<int32_t>& last) {
  first.assign(static_cast<size_t>(padded), INT32_MAX);
  last.assign(static_cast<size_t>(padded), -1);
  int a = 0, b = -1;
  for (int x = 0; x < n; ++x) {
    if (x % stride == 0 && x + patch <= n) ++b;
    if (x - patch >= 0 && (x - patch) % stride == 0 && a < b) ++a;
    first[x] = a;
    last[x] = b;
  }
}

// What a patch's vertical displacement gives a row of pixels: its source rows and their weights.
struct PatchRow {
  float u, v, ay, by;  // the vector, the weights of the lower and the upper source row
  const uint8_t* r0;   // the upper source row
};

}  // namespace

void densifyLevel(const DensifyLevel& l) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const int N = static_cast<int>(hn::Lanes(d));
  const int W = l.w, H = l.h, p = l.patch, s = l.stride, WS = 1 + (W - p) / s;
  const int padded = (W + N - 1) / N * N;
  const float xMax = static_cast<float>(W - 1) - 0.001f, yMax = static_cast<float>(H - 1) - 0.001f;
  const size_t i1Step = l.i1Step;
  std::vector<int32_t> first, last;
  coverage(W, p, s, padded, first, last);
  std::vector<float> target(static_cast<size_t>(padded), 0.0f), outU(target), outV(target);
  std::vector<PatchRow> patchRows;
  const auto one = hn::Set(d, 1.0f), zero = hn::Zero(d), vxMax = hn::Set(d, xMax);
  const auto byteMask = hn::Set(di, 0xFF);
  int start_is = 0, end_is = -1;
  for (int y = 0; y < H; ++y) {
    if (y % s == 0 && y + p <= H) ++end_is;
    if (y - p >= 0 && (y - p) % s == 0 && start_is < end_is) ++start_is;
    patchRows.resize(static_cast<size_t>(std::max(end_is - start_is + 1, 0)) * WS);
    for (int is = start_is; is <= end_is; ++is) {
      for (int js = 0; js < WS; ++js) {
        const int idx = is * WS + js;
        const float v = l.sy[idx];
        const float ym = std::min(std::max(y + v, 0.0f), yMax);
        const int yl = static_cast<int>(std::floor(ym));
        const float ay = ym - yl;
        patchRows[(is - start_is) * WS + js] = {l.sx[idx], v, ay, 1 - ay,
                                                l.i1 + static_cast<size_t>(yl) * i1Step};
      }
    }
    const uint8_t* i0 = l.i0 + static_cast<size_t>(y) * l.i0Step;
    std::copy_n(i0, W, target.begin());
    for (int x0 = 0; x0 < W; x0 += N) {
      const int jsFirst = first[x0], jsLast = last[std::min(x0 + N, W) - 1];
      const auto lo = hn::LoadU(di, first.data() + x0), hi = hn::LoadU(di, last.data() + x0);
      const auto x = hn::Iota(d, static_cast<float>(x0));
      const auto t = hn::LoadU(d, target.data() + x0);
      auto sum = zero, su = zero, sv = zero;
      for (int is = start_is; is <= end_is; ++is) {
        const PatchRow* row = patchRows.data() + (is - start_is) * WS;
        for (int js = jsFirst; js <= jsLast; ++js) {
          const PatchRow& q = row[js];
          const auto vj = hn::Set(di, js);
          const auto covers = hn::RebindMask(d, hn::Not(hn::Or(hn::Gt(lo, vj), hn::Gt(vj, hi))));
          const auto u = hn::Set(d, q.u), v = hn::Set(d, q.v);
          const auto xm = hn::Min(hn::Max(hn::Add(x, u), zero), vxMax);
          const auto fl = hn::Floor(xm);
          const auto xl = hn::ConvertTo(di, fl);
          const auto ax = hn::Sub(xm, fl), bx = hn::Sub(one, ax);
          const auto upper = hn::GatherOffset(di, reinterpret_cast<const int32_t*>(q.r0), xl);
          const auto lower = hn::GatherOffset(di, reinterpret_cast<const int32_t*>(q.r0 + i1Step - 2), xl);
          const auto a = hn::ConvertTo(d, hn::And(upper, byteMask));
          const auto b = hn::ConvertTo(d, hn::And(hn::ShiftRight<8>(upper), byteMask));
          const auto c = hn::ConvertTo(d, hn::And(hn::ShiftRight<16>(lower), byteMask));
          const auto e = hn::ConvertTo(d, hn::And(hn::ShiftRight<24>(lower), byteMask));
          const auto top = hn::Add(hn::Mul(bx, a), hn::Mul(ax, b));
          const auto bottom = hn::Add(hn::Mul(bx, c), hn::Mul(ax, e));
          const auto val = hn::Add(hn::Mul(hn::Set(d, q.by), top), hn::Mul(hn::Set(d, q.ay), bottom));
          const auto coef = hn::Div(one, hn::Max(one, hn::Abs(hn::Sub(val, t))));
          sum = hn::IfThenElse(covers, hn::Add(sum, coef), sum);
          su = hn::IfThenElse(covers, hn::Add(su, hn::Mul(coef, u)), su);
          sv = hn::IfThenElse(covers, hn::Add(sv, hn::Mul(coef, v)), sv);
        }
      }
      hn::StoreU(hn::Div(su, sum), d, outU.data() + x0);
      hn::StoreU(hn::Div(sv, sum), d, outV.data() + x0);
    }
    std::copy_n(outU.begin(), W, l.ux + static_cast<size_t>(y) * l.uStep);
    std::copy_n(outV.begin(), W, l.uy + static_cast<size_t>(y) * l.uStep);
  }
}

}  // namespace vorta::plev
