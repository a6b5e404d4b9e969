/*
 * Multiplies float matrices plane by plane and applies the fused activation to the product in
 * place. The forward entry checks the type and calls run, which picks the operands by the order
 * word of the op's record and then takes either the general path or the one for one-element left
 * planes. Both paths transpose the right operand into scratch, so that each output value is a dot
 * product of two contiguous runs of floats. matMulScratchBytes repeats the operand choice and has
 * to reserve what these paths take, so the two must change together.
 */
#include "ovra/cpu/matmul_op.h"

#include <cmath>
#include <cstring>

#include "ovra/cpu/kernels/activation.h"
#include "ovra/cpu/op_scratch.h"

namespace vorta::ovra::cpu {
namespace {

// Byte offsets into the op's record; the words there are read with memcpy, which asks nothing of
// their alignment.
constexpr uint32_t kReluTypeByte = 32, kOrderByte = 36;

// One operand: its tensor, its data, and whether it is a constant of the net.
struct Operand {
  const Tensor* t = nullptr;
  const float* data = nullptr;
  bool constant = false;
  // Floats from one channel plane to the next. It stays 0 until chooseOperands has found both
  // operands present.
  uint32_t plane = 0;
  // The planes of batch item b; a constant of one item serves every item.
  const float* item(uint32_t b) const {
    // With c = 3 and plane = 16, item 2 starts at float 96, but a constant of one item stays at 0.
    return data + uint64_t{constant && t->n == 1 ? 0 : b} * t->c * plane;
  }
};

struct Operands {
  Operand a, b;
  uint32_t order;
};

// Fills in both operands and the order, which run reads again to choose its path. The planes are
// set last, so they hold only after kZelNOk.
uint32_t chooseOperands(const OpView& op, Operands& o) {
  const auto* record = reinterpret_cast<const uint8_t*>(&op.head());
  std::memcpy(&o.order, record + kOrderByte, sizeof o.order);
  const auto input = [&](uint32_t i) {
    const Tensor* t = op.input(i);
    return Operand{t, t ? dataOf<const float>(*t) : nullptr, false};
  };
  const auto constant = [&] { return Operand{op.constant(0), op.constantData<float>(0), true}; };
  switch (o.order) {
    case 0:
      o.a = input(0);
      // A lone input is multiplied by itself.
      o.b = op.inputCount() >= 2 ? input(1) : input(0);
      break;
    case 1:
      o.a = constant();
      o.b = input(0);
      break;
    case 2:
      o.a = input(0);
      o.b = constant();
      break;
    default:
      OVRA_REPORT("[ERROR] Unsupported matmul_input_order in MatMulOp_compute_dims");
      return kZelNUnsupported;
  }
  // The paths below dereference both tensors and their data without testing them again.
  if (!o.a.t || !o.b.t || !o.a.data || !o.b.data) {
    OVRA_REPORT("Error: a MatMul operand has no data.");
    return kZelNBadArgument;
  }
  o.a.plane = floatPlane(*o.a.t);
  o.b.plane = floatPlane(*o.b.t);
  return kZelNOk;
}

// A sum over K products: lanes by k mod 4 from 0, added along `pairs` ((l0 + l1) + (l2 + l3)) or
// else (l0 + l2) + (l1 + l3), then the last K mod 4 products one by one.
float dot(const float* a, const float* s, uint32_t k, bool pairs) {
  float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  uint32_t i = 0;
  for (; i + 4 <= k; i += 4)
    for (int l = 0; l < 4; ++l) lane[l] = std::fma(a[i + l], s[i + l], lane[l]);
  // Float addition is not associative, so the grouping is part of the result: lanes 1e8, 1, -1e8,
  // 1 sum to 0 by pairs and to 2 the other way.
  float sum = k < 4   ? 0.0f
              : pairs ? (lane[0] + lane[1]) + (lane[2] + lane[3])
                      : (lane[0] + lane[2]) + (lane[1] + lane[3]);
  for (; i < k; ++i) sum = std::fma(a[i], s[i], sum);
  return sum;
}

// Columns of each plane of `b` become rows of `s`.
void transpose(const float* b, uint32_t planes, uint32_t plane, uint32_t h, uint32_t w, float* s) {
  // Both sides keep the same plane pitch, so a channel starts at the same offset in b and s. With
  // h = 2 and w = 3, the element of row 1, column 0 moves from index 3 to index 1.
  for (uint32_t ch = 0; ch < planes; ++ch)
    for (uint32_t j = 0; j < w; ++j)
      for (uint32_t k = 0; k < h; ++k)
        s[uint64_t{ch} * plane + j * h + k] = b[uint64_t{ch} * plane + k * w + j];
}

uint32_t activate(const OpView& op, float* data, uint32_t channels, const Tensor& out, const char* where) {
  uint32_t kind = 0;
  std::memcpy(&kind, reinterpret_cast<const uint8_t*>(&op.head()) + kReluTypeByte, sizeof kind);
  if (kind == 0) return kZelNOk;
  const float* slopes = nullptr;
  if (kind == static_cast<uint32_t>(FusedActivation::kPrelu)) {
    // The slopes are the last constant, since constant 0 may be an operand. Without constants the
    // index stays 0 instead of wrapping below it.
    const uint32_t last = op.constantCount() == 0 ? 0 : op.constantCount() - 1;
    const Tensor* s = op.constant(last);
    slopes = op.constantData<float>(last);
    // One slope per channel is required here because fusedActivation is not told how many there
    // are.
    if (!s || !slopes || uint64_t{s->n} * s->c * s->h * s->w < channels) {
      OVRA_REPORT("Error: the slopes hold fewer than %u values.", channels);
      return kZelNBadArgument;
    }
  }
  const uint32_t e =
      fusedActivation(data, slopes, static_cast<int32_t>(channels), static_cast<int32_t>(out.h),
                      static_cast<int32_t>(out.w), static_cast<int32_t>(floatPlane(out)), kind);
  if (e != kZelNOk) OVRA_REPORT("Error: mf_ZelN_Neon_Relu_For_NonReluOp_FL in %s.", where);
  return e;
}

// Each operand must hold the batch items it is read for.
bool coversBatch(const Operand& x, uint32_t items) { return (x.constant && x.t->n == 1) || x.t->n >= items; }

// Multiplies an m x k plane by a k x n plane into m x n for each item and channel. Operands may
// have more channels than the output; the extra ones do not reach it.
uint32_t general(const OpView& op, const Operands& o, const Tensor& out, Scratch& scratch) {
  const Tensor& A = *o.a.t;
  const Tensor& B = *o.b.t;
  // The batch count comes from the first input even when that is the right operand.
  const uint32_t items = op.input(0)->n, channels = out.c, m = A.h, k = A.w, n = out.w;
  if (out.h != m || B.w != n || B.h != k || A.c < channels || B.c < channels || out.n < items ||
      !coversBatch(o.a, items) || !coversBatch(o.b, items) || !isType(A, DType::kFloat32) ||
      !isType(B, DType::kFloat32)) {
    OVRA_REPORT("Error: MatMul of %ux%u by %ux%u into %ux%u over %u channels does not fit.", m, k, B.h, B.w,
                out.h, out.w, channels);
    return kZelNBadArgument;
  }
  // Room for all of B's channels, because transpose writes each of them, also those beyond the
  // output's. The buffer is refilled for every item.
  auto* s = static_cast<float*>(scratch.take(uint64_t{B.c} * o.b.plane * sizeof(float)));
  if (!s) {
    OVRA_REPORT("Error: the workspace is too short for MatMul.");
    return kZelNBadArgument;
  }
  // The values below and right of the last whole 4 x 4 block add their lanes by pairs. For m = 6
  // and n = 5 these are rows 4 and 5 of column 4; all others use the other grouping.
  const uint32_t outPlane = floatPlane(out), rowBlock = m / 4 * 4, colBlock = n / 4 * 4;
  for (uint32_t b = 0; b < items; ++b) {
    transpose(o.b.item(b), B.c, o.b.plane, B.h, B.w, s);
    float* result = dataOf<float>(out) + uint64_t{b} * out.c * outPlane;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const float* a = o.a.item(b) + uint64_t{ch} * o.a.plane;
      const float* sp = s + uint64_t{ch} * o.b.plane;
      float* dst = result + uint64_t{ch} * outPlane;
      for (uint32_t i = 0; i < m; ++i)
        for (uint32_t j = 0; j < n; ++j)
          dst[uint64_t{i} * n + j] =
              dot(a + uint64_t{i} * k, sp + uint64_t{j} * k, k, i >= rowBlock && j >= colBlock);
    }
    if (const uint32_t e = activate(op, result, channels, out, "MatMul"); e != kZelNOk) return e;
  }
  return kZelNOk;
}

// A one-element left plane against a constant: row b of the output is the vector of item b's planes
// times the constant's first plane.
uint32_t vectors(const OpView& op, const Operands& o, const Tensor& out, Scratch& scratch) {
  const Tensor& A = *o.a.t;
  const Tensor& B = *o.b.t;
  const uint32_t k = A.c, n = B.w;
  // A's type needs no test here: this path runs for order 2, where A is the first input, whose
  // type run has checked.
  if (B.h != k || out.w != n || out.n < A.n || !isType(B, DType::kFloat32)) {
    OVRA_REPORT("Error: MatMul of %u-vectors by %ux%u does not fit.", k, B.h, B.w);
    return kZelNBadArgument;
  }
  auto* v = static_cast<float*>(scratch.take(uint64_t{A.n} * A.c * sizeof(float)));
  auto* s = static_cast<float*>(scratch.take(uint64_t{B.c} * o.b.plane * sizeof(float)));
  if (!v || !s) {
    OVRA_REPORT("Error: the workspace is too short for MatMul.");
    return kZelNBadArgument;
  }
  // One-element planes still lie a whole plane apart, so they are gathered into dense vectors for
  // dot. With c = 3 and a plane of 4 floats, v[4], which is channel 1 of item 1, comes from
  // data[16].
  for (uint64_t i = 0; i < uint64_t{A.n} * A.c; ++i) v[i] = o.a.data[i * o.a.plane];
  transpose(o.b.data, B.c, o.b.plane, B.h, B.w, s);
  const uint32_t outPlane = floatPlane(out);
  for (uint32_t b = 0; b < A.n; ++b) {
    float* row = dataOf<float>(out) + uint64_t{b} * outPlane;
    for (uint32_t j = 0; j < n; ++j) row[j] = dot(v + uint64_t{b} * k, s + uint64_t{j} * k, k, true);
  }
  for (uint32_t b = 0; b < out.n; ++b) {
    float* result = dataOf<float>(out) + uint64_t{b} * out.c * outPlane;
    if (const uint32_t e = activate(op, result, out.c, out, "MatMul(H1W1)"); e != kZelNOk) return e;
  }
  return kZelNOk;
}

uint32_t run(const OpView& op) {
  const Tensor* in = op.input(0);
  const Tensor* out = op.output(0);
  if (!in || !out || !isType(*in, DType::kFloat32) || in->layout != static_cast<uint32_t>(Layout::kPlanar)) {
    OVRA_REPORT("[ERROR] Wrong input data type or layout in mf_ZelN_MatMul");
    return kZelNBadArgument;
  }
  if (!dataOf<void>(*out)) {
    OVRA_REPORT("Error: the MatMul output has no data.");
    return kZelNBadArgument;
  }
  Operands o{};
  RETURN_OVRA(chooseOperands(op, o));
  Scratch scratch(op, op.words()[1]);
  if (o.order == 2 && o.a.t->h == 1 && o.a.t->w == 1) return vectors(op, o, *out, scratch);
  // An empty batch succeeds before general compares any shapes, and writes nothing.
  if (in->n < 1) return kZelNOk;
  return general(op, o, *out, scratch);
}

}  // namespace

uint32_t mf_ZelN_MatMul_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* in = op.input(0);
  // Tested ahead of run so that a wrong type answers kZelNUnsupported; run would answer
  // kZelNBadArgument for it.
  if (!in || !isType(*in, DType::kFloat32)) {
    OVRA_REPORT("[ERROR] Unsupported Data Type (%d) in MatMul.",
                in ? static_cast<int32_t>(in->dataType) : -1);
    return kZelNUnsupported;
  }
  const uint32_t e = run(op);
  if (e != kZelNOk) OVRA_REPORT("[ERROR] mf_ZelN_MatMul_OpEnv_Neon_FL");
  return e;
}

uint32_t matMulScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  uint32_t order = 0;
  std::memcpy(&order, reinterpret_cast<const uint8_t*>(&op.head()) + kOrderByte, sizeof order);
  // The same choice as in chooseOperands; if they disagreed, the size would be that of the wrong
  // tensor.
  const Tensor* a = order == 1 ? op.constant(0) : op.input(0);
  const Tensor* b = order == 2             ? op.constant(0)
                    : order == 1           ? op.input(0)
                    : op.inputCount() >= 2 ? op.input(1)
                                           : op.input(0);
  if (!a || !b) return 0;
  // Each buffer taken from the scratch adds its own kScratchAlign: two channels of 16-float planes
  // count 128 bytes plus one alignment.
  uint64_t bytes = uint64_t{b->c} * floatPlane(*b) * sizeof(float) + kScratchAlign;
  if (order == 2 && a->h == 1 && a->w == 1) bytes += uint64_t{a->n} * a->c * sizeof(float) + kScratchAlign;
  return scratchCapped(bytes);
}

const OpEnvDef kMatMulDef = opEnvDef<kMatMulEnvSize, initKeepingScratch<kCpuMatMulClass, kMatMulEnvSize>,
                                     mf_ZelN_OpEnvRebaseScratch, mf_ZelN_MatMul_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
