#pragma once

#include "ovra/cpu/op_frame.h"

// InnerProduct on the CPU: a weight row per output against the flattened input, float (general,
// batched and row-wise forms, then the fused activation) and 8-bit (requantised). OpEnv words 1 and
// 2 are its scratch offset and size.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kInnerProductEnvSize = 36;

/// The general float form's arguments: K = iInpChnl x iInpHgt x iInpWth inputs, T = iOutChnl x iOutHgt
/// x iOutWth outputs, output t from weight row t (K floats) and, when iBiasTerm is 1, bias[t]. Output
/// planes of iOutPitch floats other than iOutHgt x iOutWth are staged in the block at pScratch, which
/// holds *piRemain bytes.
struct ZelN_InnerProductFlParam {
  const float* pfInpVec;
  int32_t iInpChnl, iInpHgt, iInpWth;
  float* pfOutImg;
  void* pScratch;
  int32_t* piRemain;
  int32_t iOutChnl, iOutHgt, iOutWth, iOutPitch;
  const float* pfWeight;
  int32_t iBiasTerm;
  const float* pfBias;
};
/// One batch item of the general float form: 0, or 2 with its line when the staging block is missing
/// or short. Outputs in quads sum ((l0 + l1) + (l2 + l3)) + tail, the last one to three
/// (l0 + l1) + ((l2 + l3) + tail), the tail starting at the bias.
uint32_t mf_ZelN_InnerProduct_Neon_FL(const ZelN_InnerProductFlParam* p);
/// The batched float form: output (b, j) at out + (b x channels + j) x outPlane is bias[j] (or 0) plus
/// the dot product of input row b (k floats, k apart) with weight row j, in steps of 4, the last
/// k mod 4 products one by one.
void mf_ZelN_InnerProduct_Neon_FL_Batch(const float* in, uint32_t items, uint64_t k, const float* weights,
                                        uint32_t channels, const float* bias, float* out, uint64_t outPlane);
/// The row-wise float form: each of `rows` input rows of `width` floats (`width` apart) against every
/// weight row u, into output rows of `columns` floats: (l0 + l1) + ((l2 + l3) + tail), the tail
/// starting at bias[u] (or 0).
void mf_ZelN_InnerProduct_Neon_FL_Rows(const float* in, uint32_t rows, uint32_t width, const float* weights,
                                       uint32_t columns, const float* bias, float* out);
/// The 8-bit form: dst[t] = requantised bias[t] (when present) + sum of (x[k] - zx)(w[t][k] - zw) over
/// `k` bytes, the sums wrapping in 32 bits, for t below `rows`.
void mf_ZelN_InnerProduct_Neon_U8_Dot(uint8_t* dst, const uint8_t* x, const uint8_t* w, const int32_t* bias,
                                      int32_t zx, int32_t zw, uint64_t k, uint64_t rows, int32_t multiplier,
                                      int32_t zo, uint32_t shift);
/// The 8-bit general form runs the 8-bit dot product over every output.
inline constexpr auto mf_ZelN_InnerProduct_Neon_Quant = mf_ZelN_InnerProduct_Neon_U8_Dot;

uint32_t mf_ZelN_InnerProduct_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer);
/// Scratch bytes the layer needs at its current shapes: the repacked input and a staging block.
uint32_t innerProductScratchBytes(const Net* net, uint32_t layer);
extern const OpEnvDef kInnerProductDef;

}  // namespace vorta::ovra::cpu
