#pragma once

#include <cstdint>

#include "ovra/cpu/kernels/border.h"
#include "ovra/cpu/kernels/conv_kernel.h"

namespace vorta::ovra {

/// The plain convolution of any geometry for one group, taken when no kernel fits. It borders its
/// input itself. `tapOffsets` (kh x kw values) and `borderBuffer` (referenceBorderBytes) may be null:
/// it then allocates them and frees them before it returns.
struct ReferenceConvArgs {
  ConvKernelArgs planes;  ///< The unbordered input and the output, as a kernel sees them.
  ConvGeometry geometry;
  Pads pads;
  int32_t borderType = 0;
  float fill = 0.0f;
  int32_t* tapOffsets = nullptr;
  void* borderBuffer = nullptr;
};

/// Bytes of the bordered copy: planes of align(hp x wp, 4) floats after a 16-byte boundary.
int64_t referenceBorderBytes(int32_t channels, int32_t hp, int32_t wp);

/// 0, kZelNNoMemory, or kZelNBadArgument for a bad border request or output extents that the
/// geometry does not give; the output is untouched on failure.
uint32_t referenceConv(const ReferenceConvArgs& args);

/// A filter as large as the input: one value per output channel at the start of its plane. Sums run
/// four lanes wide over the taps, then a scalar tail; `inC` counts the input channels of each group.
struct WholeInputConvArgs {
  ConvKernelArgs planes;
  int32_t groups;
};
void wholeInputConv(const WholeInputConvArgs& args);

/// The plain whole-input depthwise convolution: output[c] = bias[c] + input plane c . filter c, planes
/// packed H x W apart, row by row in steps of eight lanes with a scalar tail. The operator has its own
/// routine for this case and does not call it. 2, with nothing written, when the kernel is not H x W.
uint32_t mf_ZelN_ConvDW_Full_C_FL(const float* input, int32_t channels, int32_t h, int32_t w, float* output,
                                  int32_t kh, int32_t kw, const float* weights, const float* bias);

}  // namespace vorta::ovra
