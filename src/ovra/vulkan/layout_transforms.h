#pragma once

// Host-side rearrangements between the engine's plain layouts and the channel-blocked layouts of the
// Vulkan kernels, where channels travel in groups of four, in float32 or float16 (IEEE halves as
// halfFromFloat makes them). Weights are float32 in [oc][ic][k] order, k fastest over the kernel's
// kh x kw positions. Destinations are sized for the padded layout by the caller, and places of
// padding channels are not written unless a function says so. A count below 1 writes nothing.

#include <cstdint>

namespace vorta::ovra::vk {

/// Weight (oc, ic, k) at k x (IC4 x OC4 x 16) + (oc / 4) x (IC4 x 16) + (ic / 4) x 16 + (ic % 4) x 4
/// + oc % 4, with IC4, OC4 the slices of the input and output channels.
void packWeightsO4I4(float* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic, uint32_t oc);
void packWeightsO4I4Half(uint16_t* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic, uint32_t oc);

/// Weight (oc, ic, k) in the 16 values of cell (oc / 4) x (IC4 x K x 16) + (ic / 4) x (K x 16) + k x 16:
/// at (ic % 4) x 4 + oc % 4 in the float form, at (oc % 4) x 4 + ic % 4 in the half form.
void packWeightsO4I4K(float* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic, uint32_t oc);
void packWeightsO4I4KHalf(uint16_t* dst, const float* src, uint32_t kh, uint32_t kw, uint32_t ic,
                          uint32_t oc);

/// Strides, in elements, of an activation rearrangement over x columns, y rows and c channels.
struct C4Strides {
  int64_t dstRow, dstStep, srcRow, srcStep;
};

/// dst[y x dstRow + 4 x + c % 4 + (c / 4) x dstStep] = src[y x srcRow + x + c x srcStep].
void packC4(float* dst, const float* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s);
void packC4Half(uint16_t* dst, const float* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s);
/// dst[c x dstStep + y x dstRow + x] = src[(c / 4) x srcStep + c % 4 + y x srcRow + 4 x].
void unpackC4(float* dst, const float* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s);
void unpackC4Half(float* dst, const uint16_t* src, uint32_t x, uint32_t y, uint32_t c, const C4Strides& s);

/// For every a < as and b < bs, copies n values from src[a x srcA + b x srcB] to
/// dst[a x dstA + b x dstB]. Returns dst.
float* copyRows(float* dst, const float* src, uint32_t n, uint32_t bs, uint32_t as, int64_t dstB,
                int64_t dstA, int64_t srcB, int64_t srcA);

/// The F(2x2, 3x3) transforms U = G g G^T of 3 x 3 kernels, in 16 planes of OC x ICA values, ICA = 4 x
/// IC4: U[i][j] of kernel (oc, ic) at (4 i + j) x OC x ICA + oc x ICA + ic. The padding channels of the
/// last group read zero.
void winogradWeights(float* dst, const float* src, uint32_t ic, uint32_t oc);
void winogradWeightsHalf(uint16_t* dst, const float* src, uint32_t ic, uint32_t oc);
/// The same transforms in 4 x 4 blocks: U[i][j] of kernel (oc, ic) at (oc / 4) x (IC4 x 256) + (ic / 4) x
/// 256 + (4 j + i) x 16 + (ic % 4) x 4 + oc % 4. Only whole groups of four output and four input
/// channels are written.
void winogradWeightsBlocked(float* dst, const float* src, uint32_t ic, uint32_t oc);
void winogradWeightsBlockedHalf(uint16_t* dst, const float* src, uint32_t ic, uint32_t oc);

/// Copies `outer` x `middle` x `inner` elements into lane 0 of consecutive groups of four (out[4 m],
/// m = 0, 1, ...), leaving the other lanes as they are. Outer item o starts at in + o x `outerStride`;
/// its middle rows lie `inner` elements apart, or, for halves, (inner + 2) with bit 1 (the value 2)
/// cleared. 2 with a log line for a null buffer, 2 unless (mode 0 and kind 1 or 2) or (mode 1 and
/// kind 2); 0 otherwise, also when `outer` is below 1.
uint32_t mf_ZelN_PackLane0_F32(const float* in, int32_t outer, int32_t middle, int32_t inner,
                               int32_t outerStride, int32_t mode, int32_t kind, float* out);
uint32_t mf_ZelN_PackLane0_F16(const uint16_t* in, int32_t outer, int32_t middle, int32_t inner,
                               int32_t outerStride, int32_t mode, int32_t kind, uint16_t* out);

}  // namespace vorta::ovra::vk
