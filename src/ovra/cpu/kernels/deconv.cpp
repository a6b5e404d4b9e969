/*
 * Computes transposed convolutions of any kernel size, stride and dilation by scattering each
 * input value over the output positions it reaches, for float and for 8-bit data. The image
 * routines check the group count and the scratch buffers, then run the single-group routine once
 * per group, with that group's channels, weights and bias picked out of the image's arguments.
 * Without padding the groups write straight into the output; with padding they fill a larger
 * buffer, and one cut after the last group copies the wanted window out of it. The tap offset
 * table, and for 8-bit the accumulator plane, are scratch that every group overwrites, so groups
 * sharing them must run one after another.
 */
#include "ovra/cpu/kernels/deconv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ovra/core/memory.h"
#include "ovra/cpu/kernels/requantise.h"

namespace vorta::ovra {
namespace {

// The generic routine starts from the bias for any non-zero `hasBias`, the fixed kernels only for 1.
void startPlanes(float* out, int32_t channels, int32_t plane, const float* bias, int32_t hasBias) {
  for (int32_t o = 0; o < channels; ++o) {
    // The bias pointer is not read when `hasBias` is 0, so it may be null then.
    const float v = hasBias != 0 ? bias[o] : 0.0f;
    // The whole plane is set, not only the positions an input reaches, because the scatter that
    // follows only adds and strides wider than the filter leave gaps.
    std::fill(out + static_cast<int64_t>(o) * plane, out + static_cast<int64_t>(o + 1) * plane, v);
  }
}

// One input channel's products with one output channel's filter, added to the output plane.
inline void scatterChannel(const float* in, int32_t inH, int32_t inW, const float* w, int32_t taps,
                           const int32_t* offsets, float* plane, int64_t rowStep, int32_t colStep) {
  for (int32_t y = 0; y < inH; ++y)
    for (int32_t x = 0; x < inW; ++x) {
      const float v = in[static_cast<int64_t>(y) * inW + x];
      float* base = plane + y * rowStep + static_cast<int64_t>(x) * colStep;
      // Neighbouring pixels overlap when the stride is smaller than the filter, so each product is
      // added to what is already there. The fused step rounds once per product, which makes the
      // order of the loops part of the exact result.
      for (int32_t t = 0; t < taps; ++t) base[offsets[t]] = std::fma(w[t], v, base[offsets[t]]);
    }
}

}  // namespace

void deconvGenericFloat(const DeconvArgsFloat& a, const DeconvGeometry& g, DeconvOrder order,
                        int32_t* offsets) {
  const int32_t taps = g.kh * g.kw;
  // Distance of each tap from the position its input value lands on, in floats of the output
  // buffer. With a 3x3 filter, dilation 2 and outW 10, tap (1, 2) is entry 5 and holds 1 * 2 * 10
  // + 2 * 2 = 24. The table depends on outW, so it has to be rebuilt whenever the target buffer's
  // width changes.
  for (int32_t ky = 0; ky < g.kh; ++ky)
    for (int32_t kx = 0; kx < g.kw; ++kx) offsets[ky * g.kw + kx] = ky * g.dh * a.outW + kx * g.dw;
  startPlanes(a.out, a.outC, a.outPlane, a.bias, a.hasBias);
  const int64_t rowStep = int64_t{g.sh} * a.outW;
  for (int32_t o = 0; o < a.outC; ++o) {
    float* plane = a.out + static_cast<int64_t>(o) * a.outPlane;
    // inC is the group's own channel count here, so one output channel's filters span inC * taps
    // floats.
    const float* filters = a.weights + static_cast<int64_t>(o) * a.inC * taps;
    // Both orders add the same products to the same places, but float sums depend on their order,
    // so the last bits can differ. This branch finishes one input channel over the whole plane
    // before the next; the loops below take all channels at one position before moving on.
    if (order == DeconvOrder::kChannelOuter) {
      for (int32_t i = 0; i < a.inC; ++i)
        scatterChannel(a.in + static_cast<int64_t>(i) * a.inPlane, a.inH, a.inW,
                       filters + static_cast<int64_t>(i) * taps, taps, offsets, plane, rowStep, g.sw);
      continue;
    }
    for (int32_t y = 0; y < a.inH; ++y)
      for (int32_t x = 0; x < a.inW; ++x) {
        float* base = plane + y * rowStep + static_cast<int64_t>(x) * g.sw;
        for (int32_t i = 0; i < a.inC; ++i) {
          const float v = a.in[static_cast<int64_t>(i) * a.inPlane + static_cast<int64_t>(y) * a.inW + x];
          const float* w = filters + static_cast<int64_t>(i) * taps;
          for (int32_t t = 0; t < taps; ++t) base[offsets[t]] = std::fma(w[t], v, base[offsets[t]]);
        }
      }
  }
}

// Works like the float routine with positions outermost, except that the sums build up in 32-bit
// accumulators and become bytes only once an output channel has all its products.
void deconvGenericU8(const DeconvArgsU8& a, const DeconvGeometry& g, int32_t* offsets) {
  const int32_t taps = g.kh * g.kw;
  // Offsets are counted in accumulator rows of accPitch, not in output rows, because the products
  // go into `acc`.
  for (int32_t ky = 0; ky < g.kh; ++ky)
    for (int32_t kx = 0; kx < g.kw; ++kx) offsets[ky * g.kw + kx] = ky * g.dh * a.accPitch + kx * g.dw;
  for (int32_t o = 0; o < a.outC; ++o) {
    int32_t* acc = a.acc;  // one accumulator plane, reused channel after channel
    // The plane still holds the previous output channel's sums, so it has to be reset here. Only a
    // `hasBias` of exactly 1 reads the bias.
    std::fill(acc, acc + a.accPlane, a.hasBias == 1 ? a.bias[o] : 0);
    for (int32_t y = 0; y < a.inH; ++y)
      for (int32_t x = 0; x < a.inW; ++x) {
        int32_t* base = acc + static_cast<int64_t>(y) * g.sh * a.accPitch + static_cast<int64_t>(x) * g.sw;
        for (int32_t i = 0; i < a.inC; ++i) {
          const int32_t v =
              int32_t{a.in[static_cast<int64_t>(i) * a.inPlane + static_cast<int64_t>(y) * a.inPitch + x]} -
              a.inZero;
          const uint8_t* w = a.weights + (static_cast<int64_t>(o) * a.inC + i) * taps;
          for (int32_t t = 0; t < taps; ++t) {
            // Sums wrap in 32 bits.
            const uint32_t p = static_cast<uint32_t>((int32_t{w[t]} - a.weightZero) * v);
            base[offsets[t]] = static_cast<int32_t>(static_cast<uint32_t>(base[offsets[t]]) + p);
          }
        }
      }
    uint8_t* dst = a.out + static_cast<int64_t>(o) * a.outPlane;
    for (int32_t y = 0; y < a.outH; ++y)
      for (int32_t x = 0; x < a.outW; ++x)
        dst[static_cast<int64_t>(y) * a.outPitch + x] =
            requantiseExact(acc[static_cast<int64_t>(y) * a.accPitch + x], a.multiplier,
                            static_cast<uint32_t>(a.shift), a.outZero);
  }
}

namespace {

// Checks the whole request before copying the first row, so a refused cut leaves the destination
// untouched.
template <class T>
uint32_t cut(const T* src, T* dst, const CutArgs& c, CutCaller caller, const char* tag) {
  const bool generic = caller == CutCaller::kGeneric;
  if (c.srcC != c.dstC) {
    if (generic)
      std::printf("%s@%d: [ERROR] InpChnl:%d iOutChnl:%d\n", tag, __LINE__, c.srcC, c.dstC);
    else
      std::printf("%s@%d: [ERROR] Channel num not match %d %d\n", tag, __LINE__, c.dstC, c.srcC);
    return kZelNBadArgument;
  }
  // With srcH 9, top 1, bottom 1 and one row of growth, dstH must be 9 - 1 - 1 + 1 = 8, and the
  // window ends at 1 + 8 = 9, just inside the source. Two rows of growth would ask for dstH 9,
  // which passes the size test but ends at row 10 and is refused.
  const int32_t growH = c.grow[0] + c.grow[2], growW = c.grow[1] + c.grow[3];
  // The window must also lie inside the full result: output padding past an end pad would leave it.
  if (c.dstH != c.srcH - c.top - c.bottom + growH || c.dstW != c.srcW - c.left - c.right + growW ||
      c.top < 0 || c.left < 0 || c.top + c.dstH > c.srcH || c.left + c.dstW > c.srcW) {
    // The generic routines' cut names the right and left output padding in that order, the other cut
    // the reverse.
    const int32_t first = generic ? c.grow[1] : c.grow[3], second = generic ? c.grow[3] : c.grow[1];
    std::printf("%s@%d: [ERROR] Pad error %d %d %d %d %d %d, %d %d %d %d %d %d\n", tag, __LINE__, c.dstH,
                c.srcH, c.top, c.bottom, c.grow[0], c.grow[2], c.dstW, c.srcW, c.left, c.right, first,
                second);
    return kZelNBadArgument;
  }
  for (int32_t ch = 0; ch < c.dstC; ++ch)
    for (int32_t r = 0; r < c.dstH; ++r) {
      const T* s =
          src + static_cast<int64_t>(ch) * c.srcPlane + static_cast<int64_t>(c.top + r) * c.srcPitch + c.left;
      // Pitches and planes count elements; only the length of the row is turned into bytes.
      // Copying row by row lets source and destination have different pitches.
      std::memmove(dst + static_cast<int64_t>(ch) * c.dstPlane + static_cast<int64_t>(r) * c.dstPitch, s,
                   sizeof(T) * static_cast<size_t>(c.dstW));
    }
  return kZelNOk;
}

}  // namespace

uint32_t cutBorderFloat(const float* src, float* dst, const CutArgs& args, CutCaller caller) {
  // `caller` selects the logged name here, and inside `cut` the wording and the order of the
  // printed values.
  return cut(src, dst, args, caller,
             caller == CutCaller::kGeneric ? "mf_ZelN_CutBorder3D_C_FL" : "mf_ZelN_CutBorder3D_Neon_FL");
}
uint32_t cutBorderU8(const uint8_t* src, uint8_t* dst, const CutArgs& args, CutCaller caller) {
  return cut(src, dst, args, caller,
             caller == CutCaller::kGeneric ? "mf_ZelN_CutBorder3D_C_Qua" : "mf_ZelN_CutBorder3D_Neon_Quant");
}

CutArgs deconvCutOf(const DeconvLayout& l, int32_t channels, int32_t dstH, int32_t dstW, int32_t dstPitch,
                    int32_t dstPlane) {
  // The same channel count goes in for source and destination, so the cut's channel check passes
  // and only sizes or window can be refused.
  return {channels, l.fullH, l.fullW,  l.fullPitch, l.fullPlane,
          channels, dstH,    dstW,     dstPitch,    dstPlane,
          l.top,    l.left,  l.bottom, l.right,     {l.grow[0], l.grow[1], l.grow[2], l.grow[3]}};
}

namespace {

// Group q's share of an image's arguments: its channels, weights and bias, writing into the output or
// into the group's planes of `bordered` when the layer is padded.
template <class Args, class T>
Args groupShare(const Args& image, const DeconvGeometry& g, const DeconvLayout& l, T* bordered, int32_t q) {
  // Exact only when the group count divides both channel counts, which the image routines check
  // first. With 8 input channels, 4 output channels and 2 groups, group 1 starts at input plane 4,
  // output plane 2, bias 2 and filter 2 * 4 = 8.
  const int32_t inCg = image.inC / l.groups, outCg = image.outC / l.groups;
  Args a = image;
  a.in = image.in + int64_t{q} * inCg * image.inPlane;
  a.inC = inCg;
  a.outC = outCg;
  // The buffer has to be swapped before the next line, which steps to the group's planes using the
  // outPlane of whichever buffer is now the target.
  if (l.padded) a.out = bordered, a.outH = l.fullH, a.outW = l.fullW, a.outPlane = l.fullPlane;
  a.out += int64_t{q} * outCg * a.outPlane;
  a.weights = image.weights + int64_t{q} * outCg * inCg * g.kh * g.kw;
  a.bias = image.bias ? image.bias + q * outCg : nullptr;
  return a;
}

}  // namespace

DeconvArgsFloat deconvGroupFloat(const DeconvArgsFloat& image, const DeconvGeometry& g, const DeconvLayout& l,
                                 float* bordered, int32_t q) {
  return groupShare(image, g, l, bordered, q);
}

DeconvArgsU8 deconvGroupU8(const DeconvArgsU8& image, const DeconvGeometry& g, const DeconvLayout& l,
                           uint8_t* bordered, int32_t q) {
  DeconvArgsU8 a = groupShare(image, g, l, bordered, q);
  if (l.padded) a.outPitch = l.fullPitch;
  // The accumulators take the shape of the buffer being written, replacing the image's own values.
  // For a padded layer `acc` must therefore hold a plane of the full result, not just of the
  // output.
  a.accPitch = a.outPitch, a.accPlane = a.outPlane;
  return a;
}

namespace {

// Cuts a padded image's bordered planes to its output rows of `outPitch`; a failure gets the line `what`.
template <class Args, class T>
int32_t cutImageBorder(uint32_t (*cutBorder)(const T*, T*, const CutArgs&, CutCaller), const Args& image,
                       const DeconvLayout& l, const T* bordered, int32_t outPitch, const char* tag,
                       const char* what) {
  // `image` still describes the whole output, so one call cuts the channels of all groups
  // together.
  const uint32_t e = cutBorder(bordered, image.out,
                               deconvCutOf(l, image.outC, image.outH, image.outW, outPitch, image.outPlane),
                               CutCaller::kGeneric);
  if (e != kZelNOk) std::printf("%s@%d: Error: %s.\n", tag, __LINE__, what);
  return static_cast<int32_t>(e);
}

// The generic routines take any group count that divides both channel counts; the line gives the two
// remainders.
bool groupsDivide(const char* tag, int32_t inC, int32_t outC, int32_t groups) {
  // The test for at least one group comes first, so that the remainders are never taken by zero.
  if (groups >= 1 && inC % groups == 0 && outC % groups == 0) return true;
  std::printf("%s@%d: InCh/group: %d, OutCh/group: %d\n", tag, __LINE__, groups >= 1 ? inC % groups : inC,
              groups >= 1 ? outC % groups : outC);
  return false;
}

}  // namespace

int32_t deconvImageFloat(const DeconvArgsFloat& image, const DeconvGeometry& g, const DeconvLayout& l,
                         float* bordered, int32_t* tapOffsets) {
  constexpr const char* kTag = "mf_ZelN_DeConv_C_FL";
  if (!groupsDivide(kTag, image.inC, image.outC, l.groups)) return kZelNBadArgument;
  // Frees a table allocated below on every way out. It stays empty when the caller passed a table,
  // which remains the caller's.
  std::unique_ptr<void, void (*)(void*)> heapTaps(nullptr, mf_ZelN_FastFree_Align16Byte);
  if (!tapOffsets) {
    heapTaps.reset(mf_ZelN_FastMalloc_Align16Byte(uint64_t(g.kh) * g.kw * sizeof(int32_t)));
    tapOffsets = static_cast<int32_t*>(heapTaps.get());
    if (!tapOffsets) {
      std::printf("%s@%d: space_ofs: %p\n", kTag, __LINE__, static_cast<void*>(tapOffsets));
      return kZelNNoMemory;
    }
  }
  if (l.padded && !bordered) {
    std::printf("%s@%d: [ERROR] pfOutData_bordered is null.\n", kTag, __LINE__);
    return -1;
  }
  // Each call rewrites the offset table for the buffer it writes, so one table serves all groups.
  for (int32_t q = 0; q < l.groups; ++q)
    deconvGenericFloat(deconvGroupFloat(image, g, l, bordered, q), g, DeconvOrder::kPositionOuter,
                       tapOffsets);
  if (!l.padded) return kZelNOk;
  return cutImageBorder(cutBorderFloat, image, l, bordered, image.outW, kTag,
                        "mf_ZelN_CutBorder3D_C_FL in DeConv_C_FL");
}

int32_t deconvImageU8(const DeconvArgsU8& image, const DeconvGeometry& g, const DeconvLayout& l,
                      uint8_t* bordered, int32_t* tapOffsets) {
  constexpr const char* kTag = "mf_ZelN_DeConv_C_Qua";
  if (!groupsDivide(kTag, image.inC, image.outC, l.groups)) return kZelNBadArgument;
  // Unlike the float routine, this one has no heap fallback: the caller must supply the table.
  if (!tapOffsets) {
    std::printf("%s@%d: space_ofs: %p\n", kTag, __LINE__, static_cast<void*>(tapOffsets));
    return kZelNNoMemory;
  }
  if (!image.acc || (l.padded && !bordered)) {
    std::printf("%s@%d: [ERROR] Failed to Malloc.\n", kTag, __LINE__);
    return kZelNNoMemory;
  }
  // Every group starts at the same `acc`, since an output channel is requantised before the next
  // one needs the plane.
  for (int32_t q = 0; q < l.groups; ++q)
    deconvGenericU8(deconvGroupU8(image, g, l, bordered, q), g, tapOffsets);
  if (!l.padded) return kZelNOk;
  return cutImageBorder(cutBorderU8, image, l, bordered, image.outPitch, kTag,
                        "mf_ZelN_CutBorder3D_C_Qua in DeConv_C_Qua");
}

}  // namespace vorta::ovra
