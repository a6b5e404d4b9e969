/*
 * Computes float convolutions in plain scalar code: one path for any geometry and two for a filter
 * exactly as large as its input. The general path finds or allocates its scratch, copies the input
 * into a bordered buffer when padding is asked for, checks the output extents, then writes one
 * value per window. All three split the products over several running sums and join them in a
 * fixed order, because another order can round differently. Scratch belongs to the caller or lives
 * for one call.
 */
#include "ovra/cpu/kernels/conv_reference.h"
#include "ovra/cpu/kernels/kernel_log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vorta::ovra {
namespace {

constexpr int64_t kBorderAlign = 16;

int64_t align4(int64_t v) { return (v + 3) & ~int64_t{3}; }

// Expected output extent along one axis: a zero stride counts as a quotient of 0.
int32_t extentOf(int32_t in, int32_t k, int32_t d, int32_t s) {
  const int32_t span = in - (k - 1) * d - 1;
  return (s == 0 ? 0 : span / s) + 1;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

// For 3 channels of 5 x 5 the plane rounds up from 25 to 28 floats, so 3 x 28 x 4 = 336 bytes,
// plus 16, gives 352.
int64_t referenceBorderBytes(int32_t channels, int32_t hp, int32_t wp) {
  // A damaged layer can name extents whose product no size holds: the count saturates, so that the
  // allocation or the memory plan refuses it rather than a wrapped, small block being written past.
  if (channels < 0 || hp < 0 || wp < 0) return INT64_MAX;
  int64_t bytes = 0;
  if (__builtin_mul_overflow(int64_t{channels}, align4(int64_t{hp} * wp) * 4, &bytes) ||
      bytes > INT64_MAX - kBorderAlign)
    return INT64_MAX;
  return bytes + kBorderAlign;
}

uint32_t referenceConv(const ReferenceConvArgs& args) {
  const ConvKernelArgs& a = args.planes;
  const ConvGeometry& g = args.geometry;
  const int32_t taps = g.kh * g.kw;
  std::unique_ptr<void, FreeDeleter> ownTable, ownBorder;
  int32_t* offsets = args.tapOffsets;
  if (!offsets) {
    // At least one element is requested because malloc(0) may return null, which the next check
    // would take for lack of memory.
    ownTable.reset(std::malloc(sizeof(int32_t) * static_cast<size_t>(taps > 0 ? taps : 1)));
    if (!ownTable) {
      OVRA_KERNEL_TAG_LOG("mf_ZelN_Conv_C_FL", "%x \n", kZelNNoMemory);
      return kZelNNoMemory;
    }
    offsets = static_cast<int32_t*>(ownTable.get());
  }
  const float* image = a.input;
  int32_t h = a.inH, w = a.inW, plane = a.inPlane;
  if (args.pads.anyPositive()) {
    const int32_t hp = args.pads.top + a.inH + args.pads.bottom;
    const int32_t wp = args.pads.left + a.inW + args.pads.right;
    void* buffer = args.borderBuffer;
    if (!buffer) {
      ownBorder.reset(std::malloc(static_cast<size_t>(referenceBorderBytes(a.inC, hp, wp))));
      if (!ownBorder) {
        OVRA_KERNEL_TAG_LOG("mf_ZelN_Conv_C_FL", "%x \n", kZelNNoMemory);
        return kZelNNoMemory;
      }
      buffer = ownBorder.get();
    }
    const auto at = reinterpret_cast<uintptr_t>(buffer);
    // Moves the start up by at most 15 bytes, which the extra 16 in referenceBorderBytes cover. A
    // caller's buffer is shifted the same way, so it needs that size too.
    float* bordered = reinterpret_cast<float*>((at + kBorderAlign - 1) & ~uintptr_t{kBorderAlign - 1});
    const int32_t borderedPlane = static_cast<int32_t>(align4(static_cast<int64_t>(hp) * wp));
    if (makeBorder(a.input, a.inC, a.inH, a.inW, a.inPlane, args.pads, args.borderType, args.fill, bordered,
                   borderedPlane) != kZelNOk) {
      OVRA_KERNEL_TAG_LOG("mf_ZelN_Conv_C_FL", "Error: mf_ZelN_MakeBorder3D_C_FL.\n");
      return kZelNBadArgument;
    }
    image = bordered;
    h = hp;
    w = wp;
    plane = borderedPlane;
  }
  // h and w describe the bordered image if one was made, so this test has to follow the border
  // step; it also precedes the first output write.
  if (a.outW != extentOf(w, g.kw, g.dw, g.sw) || a.outH != extentOf(h, g.kh, g.dh, g.sh)) {
    OVRA_KERNEL_TAG_LOG("mf_ZelN_Conv_C_FL", "%x \n", kZelNBadArgument);
    return kZelNBadArgument;
  }
  for (int32_t y = 0; y < g.kh; ++y)
    for (int32_t x = 0; x < g.kw; ++x) offsets[y * g.kw + x] = y * g.dh * w + x * g.dw;
  // Even taps extend `acc` and odd taps build `second`. With 9 taps there are 4 pairs: 0, 2, 4, 6
  // go to `acc`, 1, 3, 5, 7 to `second`, the two are added, then tap 8 goes onto `acc`.
  const int32_t pairs = taps / 2;
  for (int32_t o = 0; o < a.outC; ++o) {
    for (int32_t y = 0; y < a.outH; ++y) {
      for (int32_t x = 0; x < a.outW; ++x) {
        float acc = a.hasBias == 1 ? a.bias[o] : 0.0f;
        for (int32_t i = 0; i < a.inC; ++i) {
          const float* base = image + static_cast<int64_t>(i) * plane + static_cast<int64_t>(y) * g.sh * w +
                              static_cast<int64_t>(x) * g.sw;
          const float* f = a.weights + (static_cast<int64_t>(o) * a.inC + i) * taps;
          // The offsets are walked here rather than read back from the table, which lies in scratch
          // that a damaged net may share with the output.
          int64_t ky = 0, kx = 0;
          // Returns the current tap's offset and steps on, so it must be called once per tap, in
          // ascending order, to stay in line with `f`.
          auto next = [&] {
            const int64_t off = ky * g.dh * w + kx * g.dw;
            if (++kx == g.kw) kx = 0, ++ky;
            return off;
          };
          float second = 0.0f;
          for (int32_t m = 0; m < pairs; ++m) {
            acc = std::fma(f[2 * m], base[next()], acc);
            second = std::fma(f[2 * m + 1], base[next()], second);
          }
          acc += second;
          if (taps % 2 == 1) acc = std::fma(f[taps - 1], base[next()], acc);
        }
        a.output[static_cast<int64_t>(o) * a.outPlane + static_cast<int64_t>(y) * a.outW + x] = acc;
      }
    }
  }
  return kZelNOk;
}

uint32_t mf_ZelN_ConvDW_Full_C_FL(const float* input, int32_t channels, int32_t h, int32_t w, float* output,
                                  int32_t kh, int32_t kw, const float* weights, const float* bias) {
  if (kh != h || kw != w) {
    OVRA_KERNEL_TAG_LOG(
        "mf_ZelN_ConvDW_Full_C_FL",
        "input size or kernel error iKnlSize_h: %d,  iInpImgHgt: %d, iKnlSize_w: %d, iInpImgWth: %d \n", kh,
        h, kw, w);
    return kZelNBadArgument;
  }
  // Lane sums carry over from row to row. At w = 11, columns 0 to 7 of each row use the lanes and
  // 8 to 10 go to `tail`.
  constexpr int32_t kLanes = 8;
  const int64_t plane = int64_t{h} * w;
  for (int32_t c = 0; c < channels; ++c) {
    const float* in = input + c * plane;
    const float* f = weights + c * plane;
    float lanes[kLanes] = {};
    float tail = 0.0f;
    for (int32_t y = 0; y < h; ++y) {
      const float* row = in + int64_t{y} * w;
      const float* taps = f + int64_t{y} * w;
      int32_t x = 0;
      for (; x + kLanes <= w; x += kLanes)
        for (int32_t l = 0; l < kLanes; ++l) lanes[l] = std::fma(row[x + l], taps[x + l], lanes[l]);
      for (; x < w; ++x) tail = std::fma(row[x], taps[x], tail);
    }
    const float sum =
        ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    // No flag guards the bias here, so `bias` must hold `channels` values.
    output[c] = bias[c] + (sum + tail);
  }
  return kZelNOk;
}

void wholeInputConv(const WholeInputConvArgs& args) {
  const ConvKernelArgs& a = args.planes;
  constexpr int kLanes = 4;
  // The plane is read as one run, so its rows must be packed and lanes cross row ends: 3 x 3 gives
  // n = 9, two steps of four and one tail value.
  const int32_t n = a.inH * a.inW;
  // `groups` must lie within 1..outC, or a division by zero follows. With 6 outputs in 3 groups,
  // output 5 falls in group 2 and reads input channels from 2 x inC on.
  const int32_t outPerGroup = a.outC / args.groups;
  for (int32_t o = 0; o < a.outC; ++o) {
    const int32_t q = o / outPerGroup;
    float lanes[kLanes] = {};
    float tail = 0.0f;
    for (int32_t j = 0; j < a.inC; ++j) {
      const int32_t channel = q * a.inC + j;
      const float* in = a.input + static_cast<int64_t>(channel) * a.inPlane;
      const float* f = a.weights + (static_cast<int64_t>(o) * a.inC + j) * n;
      int32_t i = 0;
      for (; i + kLanes <= n; i += kLanes)
        for (int l = 0; l < kLanes; ++l) lanes[l] = std::fma(in[i + l], f[i + l], lanes[l]);
      for (; i < n; ++i) tail = std::fma(in[i], f[i], tail);
    }
    const float b = a.hasBias == 1 ? a.bias[o] : 0.0f;
    a.output[static_cast<int64_t>(o) * a.outPlane] =
        b + (((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + tail);
  }
}

}  // namespace vorta::ovra
