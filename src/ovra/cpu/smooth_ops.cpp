#include "ovra/cpu/smooth_ops.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ovra/cpu/elementwise_frame.h"
#include "ovra/cpu/kernels/vector_exp.h"

namespace vorta::ovra::cpu {
namespace {

inline constexpr uint32_t kTableSize = 256;

// Both layers carry the map of an input byte to an output byte.
struct TableLayer {
  LayerHead head;
  uint8_t table[kTableSize];
};

float sigmoidBody(float x) { return vectorReciprocal(1.0f + vectorExp(-x)); }
float sigmoidTail(float x) { return static_cast<float>(1.0 / (std::exp(-static_cast<double>(x)) + 1.0)); }

float tanhBody(float x) {
  const float e = vectorExp(2.0f * x);
  const float r = vectorReciprocal(e + 1.0f);
  return e * r - r;
}
// Past about 44 the exponential is infinite in f32, where the quotient would be NaN: the value is 1.
float tanhTail(float x) {
  const auto e = static_cast<float>(std::exp(2.0 * static_cast<double>(x)));
  return std::isinf(e) ? 1.0f : (e - 1.0f) / (e + 1.0f);
}

const auto kSigmoid = [](uint64_t) { return std::pair{&sigmoidBody, &sigmoidTail}; };
const auto kTanH = [](uint64_t) { return std::pair{&tanhBody, &tanhTail}; };

// The images' planes through a body and a tail formula; Sigmoid counts the output's images, TanH the
// input's.
// Their lines carry the routine's tag, and the closing line when it has one.
template <class Formulas>
uint32_t floatPlanes(const char* tag, const char* closing, const Tensor& in, const Tensor& out,
                     uint32_t images, Formulas formulas) {
  if (images < 1) return kZelNOk;
  if (dataOf<void>(in) == nullptr || dataOf<void>(out) == nullptr) {
    report(tag, __LINE__, "pfInImgData: %p, pfOutImgData: %p\n", dataOf<void>(in), dataOf<void>(out));
    if (closing) report(tag, __LINE__, "%s", closing);
    return kZelNBadArgument;
  }
  if (!samePlanes(in, out)) {
    reportShapes(tag, __LINE__, in, out);
    if (closing) report(tag, __LINE__, "%s", closing);
    return kZelNBadArgument;
  }
  mapRuns(dataOf<const float>(in), dataOf<float>(out), floatRuns(in, out, images, false), formulas);
  return kZelNOk;
}

uint32_t mf_ZelN_Sigmoid_Neon_Img_FL(const Tensor& in, const Tensor& out) {
  return floatPlanes("mf_ZelN_Sigmoid_Neon_Img_FL", nullptr, in, out, out.n, kSigmoid);
}

// A single row: the input's batch stride is its row rounded to the plane quantum, the output's its
// own plane.
uint32_t mf_ZelN_Sigmoid_Neon_Vec_FL(const Tensor& in, const Tensor& out) {
  if (out.n < 1) return kZelNOk;
  if (dataOf<void>(in) == nullptr || dataOf<void>(out) == nullptr) {
    report("mf_ZelN_Sigmoid_Neon_Vec_FL", __LINE__, "pfInpVecData: %p, pfOutVecData: %p\n", dataOf<void>(in),
           dataOf<void>(out));
    return kZelNBadArgument;
  }
  if (in.w != out.w || out.c < 1 || out.h < 1) {
    report("mf_ZelN_Sigmoid_Neon_Vec_FL", __LINE__, "iInpLen: %u, iOutLen: %u\n", in.w, out.w);
    return kZelNBadArgument;
  }
  const RunLayout layout{out.n, 1, in.w, roundUp(in.w, in.extents[1]), uint64_t{out.c} * floatPlane(out),
                         0,     0};
  mapRuns(dataOf<const float>(in), dataOf<float>(out), layout, kSigmoid);
  return kZelNOk;
}

// out = T[in] over the w bytes of every row; both tensors of one shape.
// TanH's rows (`paddedRows`) close their reports with their routine's line and give no pitches; they map
// the padded row as far as both tensors' row pitches reach, each tensor's rows at its own pitch.
uint32_t tableRows(const char* tag, int line, const Tensor& in, const Tensor& out, const uint8_t* table,
                   bool paddedRows) {
  if (in.n < 1) return kZelNOk;
  if (dataOf<void>(in) == nullptr || dataOf<void>(out) == nullptr) {
    report(tag, line, "pucInImgData: %p, pucOutImgData: %p\n", dataOf<void>(in), dataOf<void>(out));
    if (paddedRows) report(tag, line, "[ERROR] mf_ZelN_TanH_Neon_U8_InterFace.");
    return kZelNBadArgument;
  }
  if (!sameExtents(in, out)) {
    if (paddedRows) {
      report(tag, line, "iInW: %d, iOutW: %d, iInH: %d, iOutH: %d, iInCh: %d, iOutCh: %d\n",
             static_cast<int>(in.w), static_cast<int>(out.w), static_cast<int>(in.h), static_cast<int>(out.h),
             static_cast<int>(in.c), static_cast<int>(out.c));
      report(tag, line, "[ERROR] mf_ZelN_TanH_Neon_U8_InterFace.");
    } else {
      reportShapes(tag, line, in, out);
    }
    return kZelNBadArgument;
  }
  const auto map = [table](uint8_t x) { return table[x]; };
  const auto formulas = [&](uint64_t) { return std::pair{map, map}; };
  const uint64_t inPitch = rowPitch(in), outPitch = rowPitch(out);
  const uint64_t rows = uint64_t{in.c} * in.h;
  const uint64_t count = paddedRows ? std::min(inPitch, outPitch) : in.w;
  const RunLayout layout{in.n, rows, count, rows * inPitch, rows * outPitch, inPitch, outPitch};
  mapRuns(dataOf<const uint8_t>(in), dataOf<uint8_t>(out), layout, formulas);
  return kZelNOk;
}

uint32_t sigmoidForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [in, out, status] = OVRA_OPERANDS(op);
  if (status != kZelNOk) return status;
  if (isType(*in, DType::kFloat32)) {
    const bool row = in->c == 1 && in->h == 1;
    const uint32_t e = row ? mf_ZelN_Sigmoid_Neon_Vec_FL(*in, *out) : mf_ZelN_Sigmoid_Neon_Img_FL(*in, *out);
    if (e != kZelNOk) {
      report("mf_ZelN_Sigmoid_FLOAT_Neon_OpEnv", __LINE__,
             row ? "Error: mf_ZelN_Sigmoid_Neon_Vec_FL." : "Error: mf_ZelN_Sigmoid_Neon_Img_FL.");
      OVRA_REPORT("Error: mf_ZelN_Sigmoid_FLOAT_Neon_OpEnv.");
    }
    return e;
  }
  if (isType(*in, DType::kUint8)) {
    return tableRows(OVRA_OPERATOR_TAG, __LINE__, *in, *out, op.params<TableLayer>().table, false);
  }
  OVRA_REPORT("Error: Unsupported Data type in Sigmoid.");
  return kZelNUnsupported;
}

uint32_t mf_ZelN_TanH_Neon_FL_InterFace(const Tensor& in, const Tensor& out) {
  return floatPlanes("mf_ZelN_TanH_Neon_FL_InterFace", "[ERROR] mf_ZelN_TanH_Neon_FL_InterFace.", in, out,
                     in.n, kTanH);
}

}  // namespace

uint32_t mf_ZelN_TanH_Neon_U8_InterFace(const Tensor& in, const Tensor& out, const uint8_t* table) {
  if (!isType(in, DType::kUint8)) {
    report("mf_ZelN_TanH_Neon_U8_InterFace", __LINE__, "[ERROR] Unsupport date type (%d) in TanH (U8_C).\n",
           static_cast<int>(in.dataType));
    return kZelNUnsupported;
  }
  return tableRows("mf_ZelN_TanH_Neon_U8_InterFace", __LINE__, in, out, table, true);
}

namespace {

uint32_t tanHForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [in, out, status] = OVRA_OPERANDS(op);
  if (status != kZelNOk) return status;
  switch (static_cast<DType>(in->dataType)) {
    case DType::kFloat32: {
      const uint32_t e = mf_ZelN_TanH_Neon_FL_InterFace(*in, *out);
      if (e != kZelNOk) OVRA_REPORT("[ERROR] mf_ZelN_TanH_Quant_OpEnv_Neon_FL");
      return e;
    }
    case DType::kUint8: {
      const uint32_t e = mf_ZelN_TanH_Neon_U8_InterFace(*in, *out, op.params<TableLayer>().table);
      if (e != kZelNOk) OVRA_REPORT("[ERROR] mf_ZelN_TanH_Quant_OpEnv_NEON_U8");
      return e;
    }
    case DType::kFloat16:
      // Nothing computes half floats here: refused rather than passed with nothing written.
      OVRA_REPORT("[ERROR] Unsupported Data Type (%u) in TanH\n", in->dataType);
      return kZelNUnsupported;
    case DType::kUint16: OVRA_REPORT("[ERROR] Unsupported Data Type (U16) in TanH"); return kZelNBadArgument;
    default:
      OVRA_REPORT("[ERROR] Unsupported Data Type (%u) in TanH\n", in->dataType);
      return kZelNBadArgument;
  }
}

}  // namespace

const OpEnvDef kSigmoidDef = plainOpEnvDef<kCpuSigmoidClass, kSigmoidEnvSize, sigmoidForward>();
const OpEnvDef kTanHDef = plainOpEnvDef<kCpuTanHClass, kTanHEnvSize, tanHForward>();

}  // namespace vorta::ovra::cpu
