#include "image/hx/remap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "image/hx/error.h"
#include "image/hx/resize.h"
#include "image/hx/saturate.h"

namespace vorta::hx {
namespace {

constexpr int kFractionBits = 5;
constexpr int kFractions = 1 << kFractionBits;

// The 16 weights of every (row fraction, column fraction) pair, row taps outer.
struct CubicTable {
  std::array<float, kFractions * kFractions * 16> w;
  CubicTable() {
    float axis[kFractions][4];
    for (int i = 0; i < kFractions; ++i) cubicWeights(static_cast<float>(i) * (1.0f / kFractions), axis[i]);
    for (int fy = 0; fy < kFractions; ++fy)
      for (int fx = 0; fx < kFractions; ++fx)
        for (int ky = 0; ky < 4; ++ky)
          for (int kx = 0; kx < 4; ++kx)
            w[(fy * kFractions + fx) * 16 + ky * 4 + kx] = axis[fy][ky] * axis[fx][kx];
  }
};

const CubicTable& cubicTable() {
  static const CubicTable table;
  return table;
}

// The reflected index (fedcba|abcdef) of p in [0, len).
int reflect(int p, int len) {
  if (len == 1) return 0;
  while (p < 0 || p >= len) p = p < 0 ? -p - 1 : 2 * len - 1 - p;
  return p;
}

// The position in 1/32 pixels, saturated to the range that a 16-bit whole part can hold.
int fixedPosition(float v) {
  const float scaled = std::nearbyint(v * static_cast<float>(kFractions));
  constexpr float kLimit = static_cast<float>(std::numeric_limits<int16_t>::max()) * kFractions;
  if (!(scaled == scaled)) return std::numeric_limits<int16_t>::min() * kFractions;
  return static_cast<int>(std::clamp(scaled, -kLimit - kFractions, kLimit));
}

template <typename T, class Core>
void remapRows(const BasicMat<Core>& src, BasicMat<Core>& dst, const BasicMat<Core>& mapX,
               const BasicMat<Core>& mapY, const Range& rows) {
  const float* table = cubicTable().w.data();
  const int cn = src.channels();
  const int width = src.cols, height = src.rows;
  const int innerW = std::max(width - 3, 0), innerH = std::max(height - 3, 0);
  const size_t rowStep = src.step[0] / sizeof(T);
  const T* base = src.template ptr<T>(0);
  for (int y = rows.start; y < rows.end; ++y) {
    const float* mx = mapX.template ptr<float>(y);
    const float* my = mapY.template ptr<float>(y);
    T* out = dst.template ptr<T>(y);
    for (int x = 0; x < dst.cols; ++x, out += cn) {
      const int X = fixedPosition(mx[x]), Y = fixedPosition(my[x]);
      const float* w = table + (((Y & (kFractions - 1)) * kFractions) + (X & (kFractions - 1))) * 16;
      const int sx = (X >> kFractionBits) - 1, sy = (Y >> kFractionBits) - 1;
      if (static_cast<unsigned>(sx) < static_cast<unsigned>(innerW) &&
          static_cast<unsigned>(sy) < static_cast<unsigned>(innerH)) {
        const T* S0 = base + sy * rowStep + sx * cn;
        for (int k = 0; k < cn; ++k) {
          const T* S = S0 + k;
          float sum = static_cast<float>(S[0]) * w[0] + static_cast<float>(S[cn]) * w[1] +
                      static_cast<float>(S[2 * cn]) * w[2] + static_cast<float>(S[3 * cn]) * w[3];
          for (int r = 1; r < 4; ++r) {
            S += rowStep;
            const float* wr = w + 4 * r;
            sum += static_cast<float>(S[0]) * wr[0] + static_cast<float>(S[cn]) * wr[1] +
                   static_cast<float>(S[2 * cn]) * wr[2] + static_cast<float>(S[3 * cn]) * wr[3];
          }
          out[k] = saturateRound<T>(sum);
        }
      } else {
        int cols[4], rowsAt[4];
        for (int i = 0; i < 4; ++i) {
          cols[i] = reflect(sx + i, width) * cn;
          rowsAt[i] = reflect(sy + i, height);
        }
        for (int k = 0; k < cn; ++k) {
          float sum = 0.0f;
          for (int r = 0; r < 4; ++r) {
            const T* S = base + rowsAt[r] * rowStep + k;
            for (int c = 0; c < 4; ++c) sum += static_cast<float>(S[cols[c]]) * w[4 * r + c];
          }
          out[k] = saturateRound<T>(sum);
        }
      }
    }
  }
}

}  // namespace

template <class Core>
void remapCubicRows(const BasicMat<Core>& src, BasicMat<Core>& dst, const BasicMat<Core>& mapX,
                    const BasicMat<Core>& mapY, const Range& rows) {
  HX_Assert(Core, src.type() == dst.type() && src.data != dst.data);
  HX_Assert(Core, mapX.type() == HX_32FC1 && mapY.type() == HX_32FC1);
  HX_Assert(Core,
            mapX.rows == dst.rows && mapX.cols == dst.cols && mapY.rows == dst.rows && mapY.cols == dst.cols);
  HX_Assert(Core, rows.start >= 0 && rows.end <= dst.rows && !src.empty());
  switch (src.depth()) {
    case HX_16U: remapRows<uint16_t>(src, dst, mapX, mapY, rows); return;
    case HX_16S: remapRows<int16_t>(src, dst, mapX, mapY, rows); return;
    case HX_32F: remapRows<float>(src, dst, mapX, mapY, rows); return;
    default: fail<Core>(kStsBadDepth, "remapCubicRows: unsupported depth");
  }
}

template void remapCubicRows(const BasicMat<HxCore>&, BasicMat<HxCore>&, const BasicMat<HxCore>&,
                             const BasicMat<HxCore>&, const Range&);
template void remapCubicRows(const BasicMat<PlevCore>&, BasicMat<PlevCore>&, const BasicMat<PlevCore>&,
                             const BasicMat<PlevCore>&, const Range&);

}  // namespace vorta::hx
