#pragma once

#include <cstddef>
#include <cstdint>

#include "ovra/format/codes.h"

// Transposed convolution: every input value adds its products with the filter taps to the output
// positions it reaches, (y s + ky d, x s + kx d) of the full result, which is then cut to the output.

namespace vorta::ovra {

struct DeconvGeometry {
  int32_t kh, kw, sh, sw, dh, dw;
};

/// A kernel of its own for square taps of size k and stride s, and the routine it stands for.
template <class Kernel>
struct DeconvRow {
  int32_t k, s;
  Kernel kernel;
  const char* name;
};

/// The row of `rows` for an undilated geometry with square taps and one stride both ways; for any
/// other, a row with no kernel and the generic routine's name.
template <class Kernel, size_t N>
constexpr DeconvRow<Kernel> deconvRowOf(const DeconvRow<Kernel> (&rows)[N], const DeconvGeometry& g,
                                        const char* generic) {
  if (g.dh == 1 && g.dw == 1 && g.kh == g.kw && g.sh == g.sw)
    for (const DeconvRow<Kernel>& r : rows)
      if (r.k == g.kh && r.s == g.sh) return r;
  return {0, 0, nullptr, generic};
}

/// One group of one image into a buffer of `outW`-float rows (the full result, or the output itself).
struct DeconvArgsFloat {
  const float* in;
  int32_t inC, inH, inW, inPlane;
  float* out;
  int32_t outC, outH, outW, outPlane;
  const float* weights;  ///< [outC][inC][kh][kw]
  const float* bias;
  int32_t hasBias;  ///< the layer's own value: 1 (fixed kernels) or non-zero (generic) starts at the bias
};

/// Whose contributions an output value takes first.
enum class DeconvOrder {
  kChannelOuter,   ///< input channel by input channel, each over its positions and taps
  kPositionOuter,  ///< input position by position, the channels innermost
};

using DeconvKernelFloat = void (*)(const DeconvArgsFloat*);

/// The kernel for a geometry with its own entry (2x2 s2, 3x3 s1 and s2, 4x4 s1, s2 and s4, 8x8 s8),
/// or null: such layers take the generic routine.
DeconvKernelFloat chooseDeconvKernelFloat(const DeconvGeometry& g);
/// The name of the float kernel a geometry runs, the generic routine's for no kernel of its own.
const char* deconvKernelNameFloat(const DeconvGeometry& g);

/// Any geometry, channels outermost within one group; `tapOffsets` has kh x kw entries.
void deconvGenericFloat(const DeconvArgsFloat& args, const DeconvGeometry& g, DeconvOrder order,
                        int32_t* tapOffsets);

/// The 8-bit generic routine for one group: sums of (w - zw)(v - zi) in wrapping 32-bit arithmetic into
/// `acc` (planes of `accPlane`, rows `accPitch`), requantised into `out`.
struct DeconvArgsU8 {
  const uint8_t* in;
  int32_t inC, inH, inW, inPitch, inPlane;
  uint8_t* out;
  int32_t outC, outH, outW, outPitch, outPlane;
  const uint8_t* weights;
  const int32_t* bias;  ///< used when `hasBias` is 1
  int32_t hasBias;
  uint8_t weightZero, inZero, outZero;
  int32_t multiplier, shift;
  int32_t* acc;
  int32_t accPitch, accPlane;
  uint8_t* bordered;  ///< the stride-1 kernels' copy of the input, deconvBorderedBytesU8 bytes
};
void deconvGenericU8(const DeconvArgsU8& args, const DeconvGeometry& g, int32_t* tapOffsets);

/// The 8-bit kernels with geometries of their own (2x2 s2, 3x3 s1 and s2, 4x4 s1, s2 and s4), or null.
/// Each computes all `outH` rows of `outPitch` columns of every output plane, positions that no input
/// reaches holding the requantised bias, with one accumulator plane of `accPitch` = `outPitch`. The
/// stride-1 kernels gather from the input bordered by k - 1 input zero points. 0, or -1 when the
/// border fails.
using DeconvKernelU8 = int32_t (*)(const DeconvArgsU8*);
DeconvKernelU8 chooseDeconvKernelU8(const DeconvGeometry& g);
/// The name of the 8-bit kernel a geometry runs, the generic routine's for no kernel of its own.
const char* deconvKernelNameU8(const DeconvGeometry& g);

/// Bytes of the bordered input a kernel of `chooseDeconvKernelU8` needs for one group (0: none).
uint64_t deconvBorderedBytesU8(const DeconvGeometry& g, int32_t inC, int32_t inH, int32_t inW);

/// The output window (rows from `top`, columns from `left`) of a full result; the output padding, the
/// layer's four bytes in the order top, right, bottom, left, adds grow[0] + grow[2] rows and
/// grow[1] + grow[3] columns to the size the pads leave. 2, with a line under the cut's name, when the
/// channel counts differ or the sizes or the window do not fit; nothing is copied then.
struct CutArgs {
  int32_t srcC, srcH, srcW, srcPitch, srcPlane;
  int32_t dstC, dstH, dstW, dstPitch, dstPlane;
  int32_t top, left, bottom, right;
  uint8_t grow[4];
};
/// The cut after the fixed kernels, or the generic routines' own: they differ in their name and lines.
enum class CutCaller { kKernels, kGeneric };
uint32_t cutBorderFloat(const float* src, float* dst, const CutArgs& args,
                        CutCaller caller = CutCaller::kKernels);
uint32_t cutBorderU8(const uint8_t* src, uint8_t* dst, const CutArgs& args,
                     CutCaller caller = CutCaller::kKernels);

/// A layer's groups and pads, for the generic routines over a whole image.
struct DeconvLayout {
  int32_t groups;
  bool padded;
  int32_t fullH, fullW, fullPitch, fullPlane;  ///< the full result's buffer, when padded
  int32_t top, left, bottom, right;
  uint8_t grow[4];
};

/// Group `q` of a whole image's arguments, as a kernel sees it: into the output, or into the group's
/// planes of `bordered` when the layer is padded.
DeconvArgsFloat deconvGroupFloat(const DeconvArgsFloat& image, const DeconvGeometry& g,
                                 const DeconvLayout& layout, float* bordered, int32_t q);
DeconvArgsU8 deconvGroupU8(const DeconvArgsU8& image, const DeconvGeometry& g, const DeconvLayout& layout,
                           uint8_t* bordered, int32_t q);
/// The cut of a padded layer's full result into an output of `channels` planes.
CutArgs deconvCutOf(const DeconvLayout& layout, int32_t channels, int32_t dstH, int32_t dstW,
                    int32_t dstPitch, int32_t dstPlane);

/// The float generic routine over one image: `image` names the whole input and the output, every group
/// is computed (positions outermost) into the output, or into `bordered` and cut from it when the layer
/// is padded. A null `tapOffsets` takes the table from the heap. 0; 2 when the groups do not divide
/// both channel counts; 1 when the table cannot be had; -1 for a padded layer without `bordered`; else
/// the cut's status.
int32_t deconvImageFloat(const DeconvArgsFloat& image, const DeconvGeometry& g, const DeconvLayout& layout,
                         float* bordered, int32_t* tapOffsets);
/// The 8-bit generic routine over one image, likewise, with one accumulator plane reused for every
/// output channel (`image.acc`, sized for the output or the full result) and the 8-bit full result in
/// `bordered`. 0; 2 when the groups do not divide both channel counts; 1 without a tap table,
/// accumulators or (padded) full-result planes; else the cut's status.
int32_t deconvImageU8(const DeconvArgsU8& image, const DeconvGeometry& g, const DeconvLayout& layout,
                      uint8_t* bordered, int32_t* tapOffsets);

}  // namespace vorta::ovra
