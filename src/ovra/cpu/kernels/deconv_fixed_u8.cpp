// The 8-bit transposed-convolution kernels with geometries of their own. Sums wrap in 32 bits, so their
// order is free: the strided geometries scatter each input row into the rows it reaches, tap column by
// tap column, and stride 1 gathers from a bordered copy of the input with the filter turned half a turn.

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/deconv.h"
#include "ovra/cpu/kernels/kernel_log.h"
#include "ovra/cpu/kernels/requantise.h"

namespace vorta::ovra {
namespace {

constexpr int32_t kBorderedQuantum = 8;  // bordered rows are padded to whole 8-byte loads

// Rounds the bordered width up to a multiple of 8: width 5 with a border of 2 gives 9, hence a
// pitch of 16. The border builder, `gather` and the buffer size all take their pitch from here, so
// they stay in step.
int32_t borderedPitch(int32_t inW, int32_t border) {
  return (inW + 2 * border + kBorderedQuantum - 1) / kBorderedQuantum * kBorderedQuantum;
}

// Products of input and weight bytes less their zero points, added with wrap-around.
inline void addProduct(uint32_t& acc, int32_t v, int32_t w) { acc += static_cast<uint32_t>(v * w); }

// Takes the zero point off each tap once per filter, so the inner loops need not repeat it. The
// results lie between -255 and 255.
template <int K>
void widenFilter(const DeconvArgsU8& a, int32_t o, int32_t i, int32_t (&w)[K * K]) {
  const uint8_t* src = a.weights + (static_cast<int64_t>(o) * a.inC + i) * K * K;
  for (int t = 0; t < K * K; ++t) w[t] = int32_t{src[t]} - a.weightZero;
}

// Input row y adds to accumulator rows y * S to y * S + K - 1. With K 3 and S 2, row 0 reaches
// rows 0 to 2 and row 1 reaches rows 2 to 4, so they share row 2. The plane must have room for
// (inH - 1) * S + K rows, as nothing is clipped here.
template <int K, int S>
void scatter(const DeconvArgsU8& a, int32_t o, uint32_t* acc) {
  int32_t w[K * K];
  for (int32_t i = 0; i < a.inC; ++i) {
    widenFilter<K>(a, o, i, w);
    const uint8_t* in = a.in + static_cast<int64_t>(i) * a.inPlane;
    for (int32_t y = 0; y < a.inH; ++y) {
      const uint8_t* row = in + static_cast<int64_t>(y) * a.inPitch;
      for (int ky = 0; ky < K; ++ky) {
        uint32_t* out = acc + (static_cast<int64_t>(y) * S + ky) * a.accPitch;
        for (int kx = 0; kx < K; ++kx) {
          const int32_t tap = w[ky * K + kx];
          for (int32_t x = 0; x < a.inW; ++x) addProduct(out[S * x + kx], int32_t{row[x]} - a.inZero, tap);
        }
      }
    }
  }
}

template <int K>
void gather(const DeconvArgsU8& a, int32_t o, uint32_t* acc) {
  constexpr int kBorder = K - 1;
  const int32_t pitch = borderedPitch(a.inW, kBorder);
  const int64_t plane = int64_t{pitch} * (a.inH + 2 * kBorder);
  // Size of the full stride-1 result. With inH 4 and K 3 that is 6 rows, and the last one reads
  // bordered rows 5 to 7, the end of the 8 there are.
  const int32_t fullH = a.inH + kBorder, fullW = a.inW + kBorder;
  int32_t w[K * K];
  for (int32_t i = 0; i < a.inC; ++i) {
    widenFilter<K>(a, o, i, w);
    const uint8_t* in = a.bordered + i * plane;
    for (int32_t r = 0; r < fullH; ++r) {
      uint32_t* out = acc + static_cast<int64_t>(r) * a.accPitch;
      for (int dy = 0; dy < K; ++dy) {
        const uint8_t* row = in + static_cast<int64_t>(r + dy) * pitch;
        for (int dx = 0; dx < K; ++dx) {
          // For K 3, output (0, 0) meets the first input value at bordered cell (2, 2), where dy
          // and dx are both 2, and this picks tap 0 as the scatter form would. Border cells hold
          // the input zero point and so add nothing.
          const int32_t tap = w[(kBorder - dy) * K + (kBorder - dx)];
          for (int32_t c = 0; c < fullW; ++c) addProduct(out[c], int32_t{row[c + dx]} - a.inZero, tap);
        }
      }
    }
  }
}

// Runs one group: for stride 1 it first borders the input, then for each output channel it clears
// the accumulators, sums the products and requantises them with the bias.
template <int K, int S>
int32_t deconvFixedU8(const DeconvArgsU8* args) {
  const DeconvArgsU8& a = *args;
  constexpr bool kGather = S == 1;
  if (kGather) {
    constexpr int kBorder = K - 1;
    // Built once for all output channels, since the bordered input does not depend on them.
    const ByteBorderArgs border{a.in,
                                a.inC,
                                a.inH,
                                a.inW,
                                a.inPitch,
                                a.bordered,
                                a.inC,
                                a.inH + 2 * kBorder,
                                a.inW + 2 * kBorder,
                                borderedPitch(a.inW, kBorder),
                                kBorder,
                                kBorder,
                                a.inZero,
                                static_cast<int32_t>(BorderType::kConstant)};
    if (const int32_t e = makeBorderU8(border); e != 0) {
      // The kernel's tag and line; the 3x3 kernel names the failed step after them.
      const char* tag = K == 3 ? "mf_ZelN_DeConv3x3s1_Neon_Qua" : "mf_ZelN_DeConv4x4s1_Neon_Qua";
      if (K == 3)
        OVRA_KERNEL_TAG_LOG(tag, "[ERROR] mf_ZelN_MakeBorder3D_neon_qua in deconv3x3s1.\n");
      else
        OVRA_KERNEL_TAG_LOG(tag, "\n");
      return e;
    }
  }
  // With no input the sums stay zero, but the loop below still runs, so the output is filled with
  // the requantised bias.
  const bool empty = a.inC < 1 || a.inH < 1 || a.inW < 1;
  // Unsigned access to the same words gives additions that wrap instead of overflowing.
  auto* acc = reinterpret_cast<uint32_t*>(a.acc);
  const int64_t accCount = static_cast<int64_t>(a.outH) * a.accPitch;
  for (int32_t o = 0; o < a.outC; ++o) {
    std::fill(acc, acc + accCount, 0u);
    if (!empty) {
      if constexpr (kGather)
        gather<K>(a, o, acc);
      else
        scatter<K, S>(a, o, acc);
    }
    // Adding the bias after the products gives the same bits as starting from it, because the sums
    // wrap. A null bias counts as zero.
    const uint32_t bias = a.hasBias == 1 && a.bias ? static_cast<uint32_t>(a.bias[o]) : 0u;
    uint8_t* dst = a.out + static_cast<int64_t>(o) * a.outPlane;
    for (int32_t r = 0; r < a.outH; ++r) {
      const uint32_t* sums = acc + static_cast<int64_t>(r) * a.accPitch;
      uint8_t* row = dst + static_cast<int64_t>(r) * a.outPitch;
      // Runs to outPitch rather than outW, so the columns past the width are written too. accPitch
      // must be no smaller than outPitch, or this would read into the next row's sums.
      for (int32_t c = 0; c < a.outPitch; ++c)
        row[c] = requantiseExact(static_cast<int32_t>(sums[c] + bias), a.multiplier,
                                 static_cast<uint32_t>(a.shift), a.outZero);
    }
  }
  return 0;
}

constexpr DeconvRow<DeconvKernelU8> kKernels[] = {
    {4, 4, deconvFixedU8<4, 4>, "mf_ZelN_DeConv4x4s4_Neon_Qua"},
    {4, 2, deconvFixedU8<4, 2>, "mf_ZelN_DeConv4x4s2_Neon_Qua"},
    {4, 1, deconvFixedU8<4, 1>, "mf_ZelN_DeConv4x4s1_Neon_Qua"},
    {3, 2, deconvFixedU8<3, 2>, "mf_ZelN_DeConv3x3s2_Neon_Qua"},
    {3, 1, deconvFixedU8<3, 1>, "mf_ZelN_DeConv3x3s1_Neon_Qua"},
    {2, 2, deconvFixedU8<2, 2>, "mf_ZelN_DeConv2x2s2_Neon_Qua"},
};

}  // namespace

DeconvKernelU8 chooseDeconvKernelU8(const DeconvGeometry& g) {
  return deconvRowOf(kKernels, g, nullptr).kernel;
}

const char* deconvKernelNameU8(const DeconvGeometry& g) {
  return deconvRowOf(kKernels, g, "mf_ZelN_DeConv_C_Qua").name;
}

uint64_t deconvBorderedBytesU8(const DeconvGeometry& g, int32_t inC, int32_t inH, int32_t inW) {
  // Strided kernels scatter from the input directly and need no copy.
  if (!chooseDeconvKernelU8(g) || g.sh != 1) return 0;
  const int32_t border = g.kh - 1;
  // Has to match the plane size `gather` steps by. Two 5x5 channels with a 3x3 filter need 2 * 9 *
  // 16 = 288 bytes.
  return uint64_t(inC) * (inH + 2 * border) * borderedPitch(inW, border);
}

}  // namespace vorta::ovra
