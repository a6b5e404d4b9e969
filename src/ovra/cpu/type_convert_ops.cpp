/*
 * Converts element types with two independent forward functions that validate their tensors and
 * then write the output in one sweep. The float to int32 conversion treats both tensors as one
 * flat run of elements, while dequantizing walks row by row because its input and output are laid
 * out differently.
 */
#include "ovra/cpu/type_convert_ops.h"

#include <cmath>
#include <cstdio>

#include "ovra/cpu/elementwise_frame.h"
#include "ovra/cpu/io_layouts.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

struct DataTypeConvertLayer {
  LayerHead head;
  uint32_t code;
};

constexpr uint32_t kFloatToInt32 = 4;
constexpr uint32_t kPlaneQuantum = 4;

// DataTypeConvert takes every plane as ceil(h w / 4) elements, padding included; both tensors must
// hold that many.
uint32_t dataTypeConvertForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  // One combination is accepted: this code with float32 input and int32 output.
  if (op.params<DataTypeConvertLayer>().code != kFloatToInt32 || !isType(*x, DType::kFloat32) ||
      !isType(*y, DType::kInt32)) {
    OVRA_REPORT("[Error]: do not support DataTypeConvert input : %d  output: %d  \n",
                static_cast<int>(x->dataType), static_cast<int>(y->dataType));
    return kZelNBadArgument;
  }
  // A 3 by 5 plane counts as 16 elements, not 15. Images come from the input, channels and plane
  // size from the output; the byte check below bounds the loop for both tensors.
  const uint64_t P = roundUp(y->h * y->w, kPlaneQuantum), count = uint64_t{x->n} * y->c * P;
  const uint64_t need = count * sizeof(float);
  // An empty tensor succeeds before its data pointers are looked at.
  if (count == 0) return kZelNOk;
  if (need > cpuTensorBytes(*x) || need > cpuTensorBytes(*y) || !dataOf<void>(*x) || !dataOf<void>(*y)) {
    OVRA_REPORT_SHAPES(*x, *y);
    return kZelNBadArgument;
  }
  const float* in = dataOf<const float>(*x);
  int32_t* out = dataOf<int32_t>(*y);
  // The fraction is dropped towards zero, so 2.9 becomes 2 and -2.9 becomes -2.
  for (uint64_t i = 0; i < count; ++i) out[i] = saturate_trunc<int32_t>(in[i]);
  return kZelNOk;
}

uint32_t dequantizeForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* x = op.input();
  const Tensor* y = op.output();
  if (!x || !y || !isType(*x, DType::kUint8) || !isType(*y, DType::kFloat32)) return kZelNBadArgument;
  if (x->n == 0) return kZelNOk;
  // The output may have room for more images than the input; the extra ones are left unwritten.
  if (!sameExtents(*x, *y) || y->n < x->n || !dataOf<void>(*x) || !dataOf<void>(*y)) {
    OVRA_REPORT_SHAPES(*x, *y);
    return kZelNBadArgument;
  }
  // Folding the zero point into an offset leaves one fma per element: with scale 0.5 and zero
  // point 128 the offset is -64, and the byte 130 becomes 65 - 64 = 1.
  const float s = x->scale, offset = -(s * static_cast<float>(x->zeroPoint));
  const uint64_t R = rowPitch(*x), Pt = floatPlane(*y), w = x->w;
  for (uint64_t p = 0; p < uint64_t{x->n} * x->c; ++p)
    for (uint64_t r = 0; r < x->h; ++r) {
      // Input planes follow each other without a gap, so rows are numbered through: row 1 of plane
      // 2 with h = 4 is row 9. Output rows are dense, but planes lie Pt apart.
      const uint8_t* in = dataOf<const uint8_t>(*x) + (p * x->h + r) * R;
      float* out = dataOf<float>(*y) + p * Pt + r * w;
      for (uint64_t i = 0; i < w; ++i) out[i] = std::fma(static_cast<float>(in[i]), s, offset);
    }
  return kZelNOk;
}

}  // namespace

const OpEnvDef kDequantizeDef = plainOpEnvDef<kCpuDequantizeClass, kTypeConvertEnvSize, dequantizeForward>();
const OpEnvDef kDataTypeConvertDef =
    plainOpEnvDef<kCpuDataTypeConvertClass, kTypeConvertEnvSize, dataTypeConvertForward>();

}  // namespace vorta::ovra::cpu
