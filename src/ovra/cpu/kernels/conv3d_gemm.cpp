// The column-matrix route of packing 45, float and 8-bit: any kernel, stride, dilation and padding.
// Row k = ((c x kD + kd) x kH + kh) x kW + kw of the matrix holds, for every output position (row
// tails included), the input that tap meets there; padding follows the layer's pad mode. A product of
// quads of output channels over the K rows then gives every output.

#include <algorithm>

#include "ovra/cpu/kernels/conv3d.h"
#include "ovra/cpu/kernels/conv3d_epilogue.h"

namespace vorta::ovra {
namespace {

// Positions whose sums are held at once.
constexpr uint32_t kRun = 64;

// A 1x1x1 window without strides, dilations or pads over equal volumes: the input is the matrix.
template <class T>
bool inputIsMatrix(const Volume3D<const T>& in, const Volume3D<T>& out, const Conv3DWindow& win) {
  for (int a = 0; a < 3; ++a)
    if (win.k[a] != 1 || win.s[a] != 1 || win.dl[a] != 1) return false;
  return !win.padded() && in.d == out.d && in.h == out.h && in.w == out.w && in.pitch == out.pitch;
}

// One data coordinate (unpadded, may lie in the padding) to the element it takes, or -1 for the pad
// value.
int64_t sourceOf(const Conv3DWindow& win, int a, int64_t n, int64_t v) {
  return conv3d::sourceIndex(win.padMode, win.before[a], n, v + win.before[a]);
}

template <class T>
void buildMatrix(const Conv3DArgs<T>& a, T* col) {
  const Conv3DWindow& g = a.win;
  const Volume3D<const T>& in = a.in;
  const uint32_t r = a.out.pitch;
  const uint64_t positions = uint64_t{a.out.d} * a.out.h * r;
  T* row = col;
  for (uint32_t c = 0; c < in.c; ++c)
    for (uint32_t kd = 0; kd < g.k[0]; ++kd)
      for (uint32_t kh = 0; kh < g.k[1]; ++kh)
        for (uint32_t kw = 0; kw < g.k[2]; ++kw, row += positions)
          for (uint32_t od = 0; od < a.out.d; ++od) {
            const int64_t z =
                sourceOf(g, 0, in.d, int64_t{od} * g.s[0] + int64_t{kd} * g.dl[0] - g.before[0]);
            for (uint32_t oh = 0; oh < a.out.h; ++oh) {
              const int64_t y =
                  sourceOf(g, 1, in.h, int64_t{oh} * g.s[1] + int64_t{kh} * g.dl[1] - g.before[1]);
              T* dst = row + (uint64_t{od} * a.out.h + oh) * r;
              std::fill(dst, dst + r, a.padValue);
              if (z < 0 || y < 0) continue;
              const T* src = in.data + c * in.channel() + z * in.plane() + y * in.pitch;
              for (uint32_t ow = 0; ow < a.out.w; ++ow) {
                const int64_t x =
                    sourceOf(g, 2, in.w, int64_t{ow} * g.s[2] + int64_t{kw} * g.dl[2] - g.before[2]);
                if (x >= 0) dst[ow] = src[x];
              }
            }
          }
}

template <class T>
void gemm(const Conv3DArgs<T>& a) {
  using Acc = typename Conv3DArgs<T>::Acc;
  const uint64_t rows = uint64_t{a.in.c} * a.win.taps();
  const uint64_t positions = a.out.channel();
  const T* col = a.in.data;
  if (!inputIsMatrix(a.in, a.out, a.win)) {
    buildMatrix(a, static_cast<T*>(a.scratch));
    col = static_cast<const T*>(a.scratch);
  }
  const auto* weights = static_cast<const T*>(a.weights);  // [quad][k][lane]
  const uint32_t quads = (a.out.c + 3) / 4;
  for (uint32_t q = 0; q < quads; ++q) {
    const uint32_t lanes = std::min(4u, a.out.c - 4 * q);
    for (uint64_t p0 = 0; p0 < positions; p0 += kRun) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kRun, positions - p0));
      Acc acc[4][kRun];
      for (uint32_t l = 0; l < lanes; ++l) std::fill(acc[l], acc[l] + n, conv3d::biasOf(a, 4 * q + l));
      for (uint64_t k = 0; k < rows; ++k) {
        const T* src = col + k * positions + p0;
        const T* w = weights + 4 * (q * rows + k);
        decltype(conv3d::weightOf(a, T{})) wl[4];
        for (uint32_t l = 0; l < 4; ++l) wl[l] = conv3d::weightOf(a, w[l]);  // the quad's lanes all exist
        if (lanes == 4) {
          for (uint32_t j = 0; j < n; ++j) {
            const auto v = static_cast<Acc>(src[j]);
            conv3d::addProduct(acc[0][j], v, wl[0]);
            conv3d::addProduct(acc[1][j], v, wl[1]);
            conv3d::addProduct(acc[2][j], v, wl[2]);
            conv3d::addProduct(acc[3][j], v, wl[3]);
          }
          continue;
        }
        for (uint32_t l = 0; l < lanes; ++l)
          for (uint32_t j = 0; j < n; ++j) conv3d::addProduct(acc[l][j], static_cast<Acc>(src[j]), wl[l]);
      }
      for (uint32_t l = 0; l < lanes; ++l) {
        const uint32_t o = 4 * q + l;
        T* dst = a.out.data + o * positions + p0;
        for (uint32_t j = 0; j < n; ++j) dst[j] = conv3d::finish(a, o, acc[l][j]);
      }
    }
  }
}

}  // namespace

template <class T>
uint64_t conv3dGemmScratch(const Volume3D<const T>& in, const Volume3D<T>& out, const Conv3DWindow& win) {
  if (inputIsMatrix(in, out, win)) return 0;
  return mulSat(mulSat(mulSat(in.c, win.taps()), out.channel()), sizeof(T));
}

template uint64_t conv3dGemmScratch(const Volume3D<const float>&, const Volume3D<float>&,
                                    const Conv3DWindow&);
template uint64_t conv3dGemmScratch(const Volume3D<const uint8_t>&, const Volume3D<uint8_t>&,
                                    const Conv3DWindow&);

void conv3dGemm(const Conv3DArgs<float>& a) { gemm(a); }
void conv3dGemm(const Conv3DArgs<uint8_t>& a) { gemm(a); }

}  // namespace vorta::ovra
