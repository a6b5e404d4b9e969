#include "ovra/cpu/inner_product_op.h"

#include <cmath>
#include <cstring>

#include "ovra/cpu/kernels/activation.h"
#include "ovra/cpu/kernels/requantise.h"
#include "ovra/cpu/op_scratch.h"

namespace vorta::ovra::cpu {
namespace {

// Words of the InnerProduct layer record.
constexpr uint32_t kMultiplierAt = 32, kShiftAt = 36, kBiasTermAt = 44, kReluTypeAt = 64;

uint32_t word(const OpView& op, uint32_t byte) {
  uint32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&op.head()) + byte, sizeof v);
  return v;
}

// Lanes by k mod 4 in steps of 8 from 0; returns them.
void lanes(const float* x, const float* w, uint64_t end, float (&lane)[4]) {
  lane[0] = lane[1] = lane[2] = lane[3] = 0.0f;
  for (uint64_t k = 0; k + 8 <= end; k += 8)
    for (int half = 0; half < 2; ++half)
      for (int l = 0; l < 4; ++l) lane[l] = std::fma(x[k + 4 * half + l], w[k + 4 * half + l], lane[l]);
}

// The general form: output t = bias[t] + row t . x. Outputs in quads take the bias into the tail
// vector; the last one to three take (l0 + l1) + ((l2 + l3) + tail).
void general(const float* x, uint64_t k, const float* w, const float* bias, uint64_t outputs, float* out) {
  const uint64_t body = k / 8 * 8, quads = outputs / 4 * 4;
  for (uint64_t t = 0; t < outputs; ++t) {
    const float* row = w + t * k;
    float lane[4];
    lanes(x, row, body, lane);
    float tail = bias ? bias[t] : 0.0f;
    for (uint64_t i = body; i < k; ++i) tail = std::fma(x[i], row[i], tail);
    out[t] = t < quads ? ((lane[0] + lane[1]) + (lane[2] + lane[3])) + tail
                       : (lane[0] + lane[1]) + ((lane[2] + lane[3]) + tail);
  }
}

// A dot product in steps of 4 with the last K mod 4 products one by one, then the bias.
float batchedDot(const float* x, const float* row, uint64_t k, float bias) {
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  uint64_t i = 0;
  for (; i + 4 <= k; i += 4)
    for (int l = 0; l < 4; ++l) lane[l] = std::fma(x[i + l], row[i + l], lane[l]);
  float sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (; i < k; ++i) sum = std::fma(x[i], row[i], sum);
  return bias + sum;
}

struct Operands {
  const Tensor* in;
  const Tensor* out;
  const Tensor* weights;
  const void* w;
  const void* bias;
};

// Input planes back to back, or the data itself when they already are. `planeStride`: the caller steps
// from batch to batch by whole planes, so a single plane per batch is read in place too.
const float* packedInput(const Tensor& in, SliceBlocks& scratch, uint32_t& status, bool planeStride) {
  const uint64_t plane = floatPlane(in), hw = uint64_t{in.h} * in.w;
  const float* data = dataOf<const float>(in);
  if (plane == hw || (planeStride && in.c == 1)) return data;
  auto* packed = static_cast<float*>(scratch.take(elementsOf(in) * sizeof(float)));
  if (!packed) {
    OVRA_REPORT("[ERROR] Failed to malloc in FC.");
    status = kZelNNoMemory;
    return nullptr;
  }
  for (uint64_t p = 0; p < uint64_t{in.n} * in.c; ++p)
    std::memcpy(packed + p * hw, data + p * plane, hw * sizeof(float));
  return packed;
}

// The bias values a form reads: one per output channel (batched), per output column (row-wise) or per
// output (general).
uint64_t biasNeed(const Tensor& in, const Tensor& out, const Tensor& wt, bool bytes) {
  if (!bytes && in.n >= 2 && in.w != wt.c && out.h == 1 && out.w == 1 && out.n == in.n) return out.c;
  if (!bytes && in.w == wt.c && out.n == in.n) return out.w;
  return uint64_t{out.c} * out.h * out.w;
}

uint32_t floatPath(const OpView& op, const Operands& o, SliceBlocks& scratch) {
  const Tensor& in = *o.in;
  const Tensor& out = *o.out;
  const Tensor& wt = *o.weights;
  const auto* w = static_cast<const float*>(o.w);
  const auto* bias = static_cast<const float*>(o.bias);
  // The general and row-wise kernels add the bias only under the flag 1; the batched one whenever bound.
  const float* flagged = word(op, kBiasTermAt) == 1 ? bias : nullptr;
  const uint64_t k = uint64_t{in.c} * in.h * in.w;
  const uint32_t outPlane = floatPlane(out);
  if (!isType(wt, DType::kFloat32)) {
    OVRA_REPORT("Error: float InnerProduct weights of type %u.", wt.dataType);
    return kZelNBadArgument;
  }
  if (in.n >= 2 && in.w != wt.c && out.h == 1 && out.w == 1 && out.n == in.n) {
    if (uint64_t{out.c} * k != elementsOf(wt)) {
      OVRA_REPORT("[ERROR] The number of weight is wrong. Need: %dx%dx%dx%d  Real: %dx%dx%dx%d", out.c, in.c,
                  in.h, in.w, wt.n, wt.c, wt.h, wt.w);
      return kZelNBadArgument;
    }
    uint32_t status = kZelNOk;
    const float* x = packedInput(in, scratch, status, false);
    if (!x) return status;
    for (uint32_t b = 0; b < out.n; ++b)
      for (uint32_t j = 0; j < out.c; ++j)
        dataOf<float>(out)[(uint64_t{b} * out.c + j) * outPlane] =
            batchedDot(x + b * k, w + j * k, k, bias ? bias[j] : 0.0f);
  } else if (in.w == wt.c && out.n == in.n) {
    if (in.c != out.c) {
      OVRA_REPORT("[ERROR] Unsupported Matmul in fc.");
      return kZelNUnsupported;
    }
    const uint32_t cols = out.w, width = in.w;
    if (elementsOf(wt) < uint64_t{cols} * width || out.h < in.h) {
      OVRA_REPORT("Error: %u weight rows of %u do not fit the rows.", cols, width);
      return kZelNBadArgument;
    }
    const uint32_t inPlane = floatPlane(in);
    for (uint32_t b = 0; b < in.n; ++b)
      for (uint32_t ch = 0; ch < in.c; ++ch)
        for (uint32_t y = 0; y < in.h; ++y) {
          const float* x =
              dataOf<const float>(in) + (uint64_t{b} * in.c + ch) * inPlane + uint64_t{y} * width;
          float* dst = dataOf<float>(out) + (uint64_t{b} * out.c + ch) * outPlane + uint64_t{y} * cols;
          for (uint32_t u = 0; u < cols; ++u) {
            const float* row = w + uint64_t{u} * width;
            float lane[4];
            const uint64_t body = width / 8 * 8;
            lanes(x, row, body, lane);
            float tail = flagged ? flagged[u] : 0.0f;
            for (uint64_t i = body; i < width; ++i) tail = std::fma(x[i], row[i], tail);
            dst[u] = (lane[0] + lane[1]) + ((lane[2] + lane[3]) + tail);
          }
        }
  } else {
    const uint64_t outputs = uint64_t{out.c} * out.h * out.w;
    if (elementsOf(wt) < outputs * k || out.n < in.n) {
      OVRA_REPORT("[ERROR] The number of weight is wrong. Need: %llux%llu  Real: %llu",
                  static_cast<unsigned long long>(outputs), static_cast<unsigned long long>(k),
                  static_cast<unsigned long long>(elementsOf(wt)));
      return kZelNBadArgument;
    }
    uint32_t status = kZelNOk;
    const float* x = packedInput(in, scratch, status, true);
    if (!x) return status;
    const uint64_t hw = uint64_t{out.h} * out.w;
    // Outputs whose planes are padded are staged, then spread to their planes.
    float* staged = outPlane == hw ? nullptr : static_cast<float*>(scratch.take(outputs * sizeof(float)));
    if (outPlane != hw && !staged) {
      OVRA_REPORT("[ERROR] malloc fail in FC: %lu .\n", static_cast<unsigned long>(outputs * sizeof(float)));
      OVRA_REPORT("[ERROR] mf_ZelN_InnerProduct_Neon_FL.");
      OVRA_REPORT("[ERROR] mf_ZelN_NEON_InnerProduct_FL_Run_With_Thread.");
      return kZelNBadArgument;
    }
    const uint64_t inStride =
        in.c == 1 || floatPlane(in) == in.h * in.w ? uint64_t{in.c} * floatPlane(in) : k;
    for (uint32_t b = 0; b < in.n; ++b) {
      float* result = dataOf<float>(out) + uint64_t{b} * out.c * outPlane;
      general(x + b * inStride, k, w, flagged, outputs, staged ? staged : result);
      if (staged)
        for (uint32_t j = 0; j < out.c; ++j)
          std::memcpy(result + uint64_t{j} * outPlane, staged + uint64_t{j} * hw, hw * sizeof(float));
    }
  }
  const uint32_t kind = word(op, kReluTypeAt);
  if (kind == 0) return kZelNOk;
  const float* slopes = kind == 3 ? op.constantData<float>(op.constantCount() - 1) : nullptr;
  if (kind == 3 && (!slopes || elementsOf(*op.constant(op.constantCount() - 1)) < out.c)) {
    OVRA_REPORT("Error: the slopes hold fewer than %u values.", out.c);
    return kZelNBadArgument;
  }
  for (uint32_t b = 0; b < out.n; ++b) {
    float* data = dataOf<float>(out) + uint64_t{b} * out.c * outPlane;
    if (fusedActivation(data, slopes, static_cast<int32_t>(out.c), static_cast<int32_t>(out.h),
                        static_cast<int32_t>(out.w), static_cast<int32_t>(outPlane), kind) != kZelNOk) {
      OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in innerproduct.");
      return kZelNBadArgument;
    }
  }
  return kZelNOk;
}

uint32_t bytePath(const OpView& op, const Operands& o, SliceBlocks& scratch) {
  const Tensor& in = *o.in;
  const Tensor& out = *o.out;
  const Tensor& wt = *o.weights;
  const uint32_t shift = word(op, kShiftAt);
  const auto multiplier = static_cast<int32_t>(word(op, kMultiplierAt));
  const uint64_t k = uint64_t{in.c} * in.h * in.w, outputs = uint64_t{out.c} * out.h * out.w;
  if (!isType(wt, DType::kUint8) || !isType(out, DType::kUint8) || elementsOf(wt) < outputs * k ||
      out.n < in.n || !requantShiftValid(shift)) {
    OVRA_REPORT("Error: 8-bit InnerProduct of %llu inputs to %llu outputs with %llu weights, shift %u.",
                static_cast<unsigned long long>(k), static_cast<unsigned long long>(outputs),
                static_cast<unsigned long long>(elementsOf(wt)), shift);
    return kZelNBadArgument;
  }
  const uint32_t inPitch = rowPitch(in), outPitch = rowPitch(out);
  const auto* w = static_cast<const uint8_t*>(o.w);
  const auto* bias = static_cast<const int32_t*>(o.bias);
  // Padded rows are packed back to back; padded output rows are staged, then spread.
  const bool packs = in.w != inPitch && !(in.c == 1 && in.h == 1);
  uint8_t* packed = nullptr;
  if (packs && !(packed = static_cast<uint8_t*>(scratch.take(uint64_t{in.n} * in.c * in.h * in.w)))) {
    OVRA_REPORT("[ERROR] Failed to Malloc.");
    return kZelNNoMemory;
  }
  uint8_t* staged = nullptr;
  if (out.w != outPitch && !(staged = static_cast<uint8_t*>(scratch.take(outputs)))) {
    report("mf_ZelN_InnerProduct_Neon_Quant", __LINE__, "[ERROR] malloc fail in FC: %lu .\n",
           static_cast<unsigned long>(outputs));
    OVRA_REPORT("[ERROR] FC U8 Single Thread.");
    OVRA_REPORT("[ERROR] mf_ZelN_NEON_InnerProduct_U8_Run_With_Thread.");
    return kZelNBadArgument;
  }
  const int32_t zx = in.zeroPoint & 0xFF, zw = wt.zeroPoint & 0xFF;
  for (uint32_t b = 0; b < in.n; ++b) {
    const uint8_t* image = dataOf<const uint8_t>(in) + uint64_t{b} * in.c * in.h * inPitch;
    const uint8_t* x = image;
    if (packs) {
      x = packed;
      for (uint64_t r = 0; r < uint64_t{in.c} * in.h; ++r)
        std::memcpy(packed + r * in.w, image + r * inPitch, in.w);
    }
    uint8_t* result = dataOf<uint8_t>(out) + uint64_t{b} * out.c * out.h * outPitch;
    uint8_t* dst = staged ? staged : result;
    for (uint64_t t = 0; t < outputs; ++t) {
      uint32_t acc = 0;  // wraps like the processor's 32-bit sums
      for (uint64_t i = 0; i < k; ++i)
        acc += static_cast<uint32_t>((int32_t{x[i]} - zx) * (int32_t{w[t * k + i]} - zw));
      if (bias) acc += static_cast<uint32_t>(bias[t]);
      dst[t] = requantiseExact(static_cast<int32_t>(acc), multiplier, shift, out.zeroPoint & 0xFF);
    }
    if (staged)
      for (uint64_t r = 0; r < uint64_t{out.c} * out.h; ++r)
        std::memcpy(result + r * outPitch, staged + r * out.w, out.w);
  }
  return kZelNOk;
}

}  // namespace

uint32_t mf_ZelN_InnerProduct_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  Operands o{op.input(), op.output(), op.constant(0), op.constantData<void>(0), nullptr};
  if (!o.in || !o.out || !o.weights || !o.w || !dataOf<void>(*o.in) || !dataOf<void>(*o.out)) {
    OVRA_REPORT("Error: InnerProduct needs its input, output and weights.");
    return kZelNBadArgument;
  }
  const bool bytes = isType(*o.in, DType::kUint8);
  if (!bytes && !isType(*o.in, DType::kFloat32)) {
    OVRA_REPORT("Error: Unsupported Data Type (%u) in InnerProduct.", o.in->dataType);
    return kZelNUnsupported;
  }
  if (word(op, kBiasTermAt) != 0) {
    const Tensor* b = op.constant(1);
    o.bias = op.constantData<void>(1);
    const uint64_t need = biasNeed(*o.in, *o.out, *o.weights, bytes);
    if (!b || !o.bias || elementsOf(*b) < need || elementSize(b->dataType) != 4) {
      OVRA_REPORT("Error: the bias holds fewer than %llu values.", static_cast<unsigned long long>(need));
      return kZelNBadArgument;
    }
  }
  SliceBlocks scratch(op);
  const uint32_t e = bytes ? bytePath(op, o, scratch) : floatPath(op, o, scratch);
  if (e != kZelNOk)
    OVRA_REPORT(bytes ? "[ERROR] mf_ZelN_InnerProduct_Quant_OpEnv_Neon"
                      : "[ERROR] mf_ZelN_InnerProduct_Float_OpEnv_Neon");
  return e;
}

uint32_t innerProductScratchBytes(const Net* net, uint32_t layer) {
  const OpView op(const_cast<Net*>(net), at<LayerHead>(net, layer)->opEnv, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  if (!in || !out) return 0;
  const uint64_t size = isType(*in, DType::kUint8) ? 1 : sizeof(float);
  const uint64_t bytes =
      elementsOf(*in) * size + uint64_t{out->c} * out->h * out->w * size + 2 * kScratchAlign;
  return scratchCapped(bytes);
}

const OpEnvDef kInnerProductDef =
    opEnvDef<kInnerProductEnvSize, initKeepingScratchAndSize<kCpuInnerProductClass, kInnerProductEnvSize>,
             mf_ZelN_OpEnvRebaseScratch, mf_ZelN_InnerProduct_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
