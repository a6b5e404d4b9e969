// The padded copy of a 3-D volume and the sliding-window routes of packings 20 and 32. Every route is
// one loop over output rows that keeps a run of output columns in accumulators; a route differs only
// in how its packing addresses a weight and in the order its float sums take.

#include <algorithm>
#include <cstring>

#include "ovra/cpu/kernels/conv3d.h"
#include "ovra/cpu/kernels/conv3d_epilogue.h"

namespace vorta::ovra {
namespace {

using conv3d::addProduct;
using conv3d::biasOf;
using conv3d::finish;
using conv3d::sourceIndex;
using conv3d::weightOf;

// Output columns held in accumulators at once.
constexpr uint32_t kRun = 64;

// The order of a float sum: input channel by input channel over all taps, or (the generic kernel)
// quads of input channels with the four channels innermost under each tap.
enum class SumOrder { kChannelTaps, kQuadTapsLane };

// One output channel's weights: weight (i, tap) at base + i x inStride + tap x tapStride.
struct WeightRow {
  uint64_t base, inStride, tapStride;
};

// Every output of up to four channels o0 .. o0 + lanes - 1, which read the same input channels
// [first, first + count) of the volume: each input row is loaded once for all of them.
template <class T, SumOrder Order>
void slideChannels(const Conv3DArgs<T>& a, uint32_t o0, uint32_t lanes, uint32_t first, uint32_t count,
                   const WeightRow* wr) {
  using Acc = typename Conv3DArgs<T>::Acc;
  const Conv3DWindow& g = a.win;
  const auto* weights = static_cast<const T*>(a.weights);
  const Volume3D<const T>& in = a.in;
  const uint32_t quads = Order == SumOrder::kQuadTapsLane ? (count + 3) / 4 : count;
  // The 8-bit routes compute every column up to the output's pitch, those past out.w too, from the
  // bytes where their windows would lie; a byte past the end of the input volume counts as the pad
  // value.
  const uint32_t width = sizeof(T) == 1 ? std::max(a.out.pitch, a.out.w) : a.out.w;
  const uint64_t inEnd = uint64_t{in.c} * in.channel();
  for (uint32_t od = 0; od < a.out.d; ++od)
    for (uint32_t oh = 0; oh < a.out.h; ++oh)
      for (uint32_t ow0 = 0; ow0 < width; ow0 += kRun) {
        const uint32_t n = std::min(kRun, width - ow0);
        const uint32_t inside = ow0 < a.out.w ? std::min(n, a.out.w - ow0) : 0;  // windows in the input
        Acc acc[4][kRun];
        for (uint32_t l = 0; l < lanes; ++l) std::fill(acc[l], acc[l] + n, biasOf(a, o0 + l));
        const auto tap = [&](uint32_t i, uint32_t kd, uint32_t kh, uint32_t kw) {
          const uint32_t t = (kd * g.k[1] + kh) * g.k[2] + kw;
          decltype(weightOf(a, T{})) w[4] = {};
          for (uint32_t l = 0; l < lanes; ++l)
            w[l] = weightOf(a, weights[wr[l].base + i * wr[l].inStride + t * wr[l].tapStride]);
          const uint64_t at = (first + i) * in.channel() + uint64_t{od * g.s[0] + kd * g.dl[0]} * in.plane() +
                              uint64_t{oh * g.s[1] + kh * g.dl[1]} * in.pitch + uint64_t{ow0} * g.s[2] +
                              kw * g.dl[2];
          for (uint32_t j = inside; j < n; ++j) {
            const uint64_t k = at + uint64_t{j} * g.s[2];
            const auto v = static_cast<Acc>(k < inEnd ? in.data[k] : a.padValue);
            for (uint32_t l = 0; l < lanes; ++l) addProduct(acc[l][j], v, w[l]);
          }
          if (inside == 0) return;
          const T* row = in.data + at;
          if (lanes == 4 && g.s[2] == 1) {  // contiguous, four channels: one vector loop
            for (uint32_t j = 0; j < inside; ++j) {
              const auto v = static_cast<Acc>(row[j]);
              addProduct(acc[0][j], v, w[0]);
              addProduct(acc[1][j], v, w[1]);
              addProduct(acc[2][j], v, w[2]);
              addProduct(acc[3][j], v, w[3]);
            }
            return;
          }
          for (uint32_t l = 0; l < lanes; ++l)
            for (uint32_t j = 0; j < inside; ++j)
              addProduct(acc[l][j], static_cast<Acc>(row[j * g.s[2]]), w[l]);
        };
        for (uint32_t q = 0; q < quads; ++q)
          for (uint32_t kd = 0; kd < g.k[0]; ++kd)
            for (uint32_t kh = 0; kh < g.k[1]; ++kh)
              for (uint32_t kw = 0; kw < g.k[2]; ++kw) {
                if constexpr (Order == SumOrder::kQuadTapsLane) {
                  for (uint32_t l = 0; l < 4 && 4 * q + l < count; ++l) tap(4 * q + l, kd, kh, kw);
                } else {
                  tap(q, kd, kh, kw);
                }
              }
        for (uint32_t l = 0; l < lanes; ++l) {
          T* dst =
              a.out.data + (o0 + l) * a.out.channel() + od * a.out.plane() + uint64_t{oh} * a.out.pitch + ow0;
          for (uint32_t j = 0; j < n; ++j) dst[j] = finish(a, o0 + l, acc[l][j]);
        }
      }
}

// Packing 20: w[o][i][27], all input channels.
template <class T>
void direct(const Conv3DArgs<T>& a) {
  const uint64_t taps = a.win.taps();
  for (uint32_t o0 = 0; o0 < a.out.c; o0 += 4) {
    const uint32_t lanes = std::min(4u, a.out.c - o0);
    WeightRow wr[4];
    for (uint32_t l = 0; l < lanes; ++l) wr[l] = {(o0 + l) * a.in.c * taps, taps, 1};
    slideChannels<T, SumOrder::kChannelTaps>(a, o0, lanes, 0, a.in.c, wr);
  }
}

// Packing 32, grouped: per group, quads of output channels; in a quad, per input channel of the group
// and tap, four lanes.
template <class T, SumOrder Order>
void grouped(const Conv3DArgs<T>& a) {
  const uint32_t groups = a.win.group, ni = a.in.c / groups, no = a.out.c / groups;
  const uint64_t no4 = (no + 3) & ~3u, taps = a.win.taps();
  for (uint32_t group = 0; group < groups; ++group)
    for (uint32_t q = 0; q < no; q += 4) {
      const uint32_t lanes = std::min(4u, no - q);
      WeightRow wr[4];
      for (uint32_t l = 0; l < lanes; ++l) wr[l] = {(group * no4 + q) * ni * taps + l, 4 * taps, 4};
      slideChannels<T, Order>(a, group * no + q, lanes, group * ni, ni, wr);
    }
}

// Packing 32, depthwise: quads of channels, per tap four lanes.
template <class T>
void depthwise(const Conv3DArgs<T>& a) {
  const uint64_t taps = a.win.taps();
  for (uint32_t o = 0; o < a.out.c; ++o) {
    const WeightRow wr{(o & ~3u) * taps + (o & 3u), 0, 4};
    slideChannels<T, SumOrder::kChannelTaps>(a, o, 1, o, 1, &wr);
  }
}

}  // namespace

bool padsAddressable(Pad3DMode mode, uint32_t n, uint32_t before, uint32_t after) {
  const uint32_t most = std::max(before, after);
  switch (mode) {
    case Pad3DMode::kConstant: return true;
    case Pad3DMode::kReplicate: return most == 0 || n > 0;
    case Pad3DMode::kReflect: return most == 0 || most < n;
    case Pad3DMode::kSymmetric: return most <= n;
  }
  return false;
}

template <class T>
uint64_t paddedElements(const Volume3D<const T>& in, const Conv3DWindow& win) {
  if (!win.padded()) return 0;
  const uint64_t d = uint64_t{in.d} + win.before[0] + win.after[0];
  const uint64_t h = uint64_t{in.h} + win.before[1] + win.after[1];
  const uint64_t w = uint64_t{in.w} + win.before[2] + win.after[2];
  constexpr uint64_t q = padPitchQuantum<T>();
  return mulSat(mulSat(mulSat(in.c, d), h), (w + q - 1) / q * q);
}

template <class T>
Volume3D<const T> padVolume3D(const Volume3D<const T>& in, const Conv3DWindow& win, T padValue, T* buffer) {
  if (!win.padded()) return in;
  constexpr uint32_t q = padPitchQuantum<T>();
  Volume3D<T> out{buffer,
                  in.c,
                  in.d + win.before[0] + win.after[0],
                  in.h + win.before[1] + win.after[1],
                  in.w + win.before[2] + win.after[2],
                  0};
  out.pitch = (out.w + q - 1) / q * q;
  const Pad3DMode mode = win.padMode;
  for (uint32_t c = 0; c < in.c; ++c)
    for (uint32_t z = 0; z < out.d; ++z) {
      const int64_t sz = sourceIndex(mode, win.before[0], in.d, z);
      for (uint32_t y = 0; y < out.h; ++y) {
        const int64_t sy = sourceIndex(mode, win.before[1], in.h, y);
        T* row = buffer + ((uint64_t{c} * out.d + z) * out.h + y) * out.pitch;
        if (sz < 0 || sy < 0) {
          std::fill(row, row + out.w, padValue);
          continue;
        }
        const T* src = in.data + c * in.channel() + sz * in.plane() + sy * in.pitch;
        std::memcpy(row + win.before[2], src, size_t{in.w} * sizeof(T));
        for (uint32_t x = 0; x < win.before[2]; ++x) {
          const int64_t sx = sourceIndex(mode, win.before[2], in.w, x);
          row[x] = sx < 0 ? padValue : src[sx];
        }
        for (uint32_t x = win.before[2] + in.w; x < out.w; ++x) {
          const int64_t sx = sourceIndex(mode, win.before[2], in.w, x);
          row[x] = sx < 0 ? padValue : src[sx];
        }
      }
    }
  return {buffer, out.c, out.d, out.h, out.w, out.pitch};
}

template uint64_t paddedElements(const Volume3D<const float>&, const Conv3DWindow&);
template uint64_t paddedElements(const Volume3D<const uint8_t>&, const Conv3DWindow&);
template Volume3D<const float> padVolume3D(const Volume3D<const float>&, const Conv3DWindow&, float, float*);
template Volume3D<const uint8_t> padVolume3D(const Volume3D<const uint8_t>&, const Conv3DWindow&, uint8_t,
                                             uint8_t*);

void mf_ZelN_Conv3D_SLIDEW_K3S1_Direct_FL(const Conv3DArgs<float>& a) { direct(a); }
void mf_ZelN_Conv3D_SLIDEW_K3S1_Direct_U8(const Conv3DArgs<uint8_t>& a) { direct(a); }
void mf_ZelN_Conv3D_SLIDEW_K3S122_Direct_U8(const Conv3DArgs<uint8_t>& a) { direct(a); }
void mf_ZelN_Conv3D_SLIDEW_K3_Tile4_FL(const Conv3DArgs<float>& a) {
  grouped<float, SumOrder::kChannelTaps>(a);
}
void mf_ZelN_Conv3D_SLIDEW_Group_Tile4_FL(const Conv3DArgs<float>& a) {
  grouped<float, SumOrder::kQuadTapsLane>(a);
}
void mf_ZelN_Conv3D_SLIDEW_DW_Tile4_FL(const Conv3DArgs<float>& a) { depthwise(a); }
void mf_ZelN_Conv3D_SLIDEW_K3_Tile4_U8(const Conv3DArgs<uint8_t>& a) {
  grouped<uint8_t, SumOrder::kChannelTaps>(a);
}
void mf_ZelN_Conv3D_SLIDEW_Group_Tile4_U8(const Conv3DArgs<uint8_t>& a) {
  grouped<uint8_t, SumOrder::kChannelTaps>(a);
}
void mf_ZelN_Conv3D_SLIDEW_DW_Tile4_U8(const Conv3DArgs<uint8_t>& a) { depthwise(a); }

}  // namespace vorta::ovra
