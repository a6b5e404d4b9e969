#include "ovra/cpu/relu_ops.h"

#include "ovra/cpu/elementwise_frame.h"
#include "ovra/cpu/kernels/activation.h"

namespace vorta::ovra::cpu {
namespace {

// PReLU's 8-bit multiplier for inputs at or above the zero point, and its right shift.
struct PreluLayer {
  LayerHead head;
  int32_t positiveMultiplier;
  int32_t shift;
};

PlaneDims planeDims(const Tensor& t) {
  return {static_cast<int32_t>(t.w), static_cast<int32_t>(t.h), static_cast<int32_t>(t.c)};
}

// Every batch item through the float plane kernel; the results are combined, so that later items
// still run after a failing one.
uint32_t floatBatches(const Tensor& in, const Tensor& out, const float* slopes, int32_t slopeCount,
                      ReluForm form) {
  const uint32_t inPlane = floatPlane(in), outPlane = floatPlane(out);
  uint32_t result = kZelNOk;
  for (uint32_t b = 0; b < out.n; ++b) {
    const float* src = dataOf<const float>(in);
    float* dst = dataOf<float>(out);
    result |= reluPlanes(src ? src + uint64_t{b} * in.c * inPlane : nullptr,
                         dst ? dst + uint64_t{b} * out.c * outPlane : nullptr, slopes, slopeCount,
                         planeDims(in), planeDims(out), static_cast<int32_t>(inPlane), form);
  }
  return result;
}

// One 8-bit run per batch item through `run`; the first failing item ends the loop with `failure`.
uint32_t byteBatches(const Tensor& in, const Tensor& out, int32_t form, const int32_t* slopes,
                     int32_t positive, int32_t shift, uint32_t (*run)(const QuantReluArgs&),
                     const char* failure) {
  if (!dataOf<void>(in) || !dataOf<void>(out) || in.h != out.h || in.w > rowPitch(out) || in.c != out.c) {
    OVRA_REPORT("Error: 8-bit rectifier from %ux%ux%u to %ux%ux%u.", in.c, in.h, in.w, out.c, out.h, out.w);
    return kZelNBadArgument;
  }
  const uint32_t pitch = rowPitch(in);
  if (pitch != rowPitch(out)) {
    OVRA_REPORT("Error: 8-bit rectifier rows of %u and %u bytes.", pitch, rowPitch(out));
    return kZelNBadArgument;
  }
  const uint64_t plane = uint64_t{in.h} * pitch;
  for (uint32_t b = 0; b < out.n; ++b) {
    const QuantReluArgs a{static_cast<int32_t>(in.c),
                          static_cast<int32_t>(in.h),
                          static_cast<int32_t>(in.w),
                          static_cast<int32_t>(pitch),
                          static_cast<int32_t>(plane),
                          dataOf<const uint8_t>(in) + b * in.c * plane,
                          dataOf<uint8_t>(out) + b * out.c * plane,
                          in.scale,
                          in.zeroPoint,
                          out.scale,
                          out.zeroPoint,
                          form,
                          slopes,
                          shift,
                          positive};
    if (const uint32_t e = run(a); e != kZelNOk) {
      OVRA_REPORT("%s", failure);
      return e;
    }
  }
  return kZelNOk;
}

constexpr float kZeroSlope = 0.0f;

}  // namespace

uint32_t mf_ZelN_Neon_ReLU_Run_U8(const QuantReluArgs& args) {
  if (quantRelu(args) == kZelNOk) return kZelNOk;
  OVRA_REPORT("[ERROR] mf_ZelN_Relu_Neon_Quant in relu qua.");
  return kZelNUnsupported;
}

uint32_t mf_ZelN_NEON_PReLU_Run_U8(const QuantReluArgs& args) {
  if (quantRelu(args) == kZelNOk) return kZelNOk;
  OVRA_REPORT("[ERROR] mf_ZelN_Relu_Neon_Quant in prelu qua.");
  return kZelNUnsupported;
}

uint32_t mf_ZelN_ReLUCommon_Neon_Qua(const Tensor& in, const Tensor& out) {
  return byteBatches(in, out, 0, nullptr, 0, 0, mf_ZelN_Neon_ReLU_Run_U8,
                     "[ERROR] mf_ZelN_Neon_ReLU_Run_U8.");
}

uint32_t mf_ZelN_PReLU_Quant_OpEnv_Neon_Quant(const OpView& op, const Tensor& in, const Tensor& out) {
  const auto& L = op.params<PreluLayer>();
  return byteBatches(in, out, 2, op.constantData<int32_t>(0), L.positiveMultiplier, L.shift,
                     mf_ZelN_NEON_PReLU_Run_U8, "[ERROR] mf_ZelN_NEON_PReLU_Run_U8 in prelu qua.");
}

uint32_t reluForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const InOut io = operands(op);
  if (io.status != kZelNOk) return io.status;
  return OVRA_RUN_BY_TYPE(
      *io.x,
      FormLines({"Error: mf_ZelN_Relu_Neon_FL", "Error: mf_ZelN_ReLUCommon_Neon_Qua",
                 "Error: Unsupported Data Type in ReLU."}),
      [&] { return floatBatches(*io.x, *io.y, &kZeroSlope, 1, ReluForm::kRelu); },
      [&] { return mf_ZelN_ReLUCommon_Neon_Qua(*io.x, *io.y); });
}

uint32_t preluForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* in = op.input();
  const Tensor* out = op.output();
  const Tensor* slopeTensor = op.constant(0);
  if (!in || !out || !slopeTensor) return kZelNBadArgument;
  // A table shorter than the channels would be read past; a float table without data is the
  // rectifier's to report, batch by batch; the 8-bit kernel needs its multipliers.
  const uint64_t slopeCount = uint64_t{slopeTensor->n} * slopeTensor->c * slopeTensor->h * slopeTensor->w;
  const auto shortTable = [&](bool needsData) {
    if (needsData && !op.constantData(0)) {
      OVRA_REPORT("Error: PReLU slopes without data.");
      return true;
    }
    if (slopeCount >= out->c) return false;
    OVRA_REPORT("Error: %llu slopes for %u channels in PReLU.", static_cast<unsigned long long>(slopeCount),
                out->c);
    return true;
  };
  return OVRA_RUN_BY_TYPE(
      *in,
      FormLines({"Error: mf_ZelN_Relu_Neon_FL(PReLU)", "Error: mf_ZelN_PReLU_Quant_OpEnv_Neon_Quant.",
                 "Error: Unsupported Data Type in PReLU."}),
      [&] {
        if (op.constantData(0) && shortTable(false)) return static_cast<uint32_t>(kZelNBadArgument);
        return floatBatches(*in, *out, op.constantData<float>(0), static_cast<int32_t>(out->c),
                            ReluForm::kPrelu);
      },
      [&] {
        return shortTable(true) ? static_cast<uint32_t>(kZelNBadArgument)
                                : mf_ZelN_PReLU_Quant_OpEnv_Neon_Quant(op, *in, *out);
      });
}

uint32_t relu6Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const InOut io = operands(op);
  if (io.status != kZelNOk) return io.status;
  return OVRA_RUN_BY_TYPE(
      *io.x, FormLines({"Error: mf_ZelN_Relu_Neon_FL", nullptr, "Error: Unsupported Data Type."}),
      [&] { return floatBatches(*io.x, *io.y, &kZeroSlope, 1, ReluForm::kRelu6); }, nullptr);
}

const OpEnvDef kReluDef = plainOpEnvDef<kCpuReluClass, kReluEnvSize, reluForward>();
const OpEnvDef kPreluDef = plainOpEnvDef<kCpuPreluClass, kPreluEnvSize, preluForward>();
const OpEnvDef kRelu6Def = plainOpEnvDef<kCpuRelu6Class, kRelu6EnvSize, relu6Forward>();

}  // namespace vorta::ovra::cpu
