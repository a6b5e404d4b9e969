#include "ovra/cpu/softmax_op.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ovra/cpu/kernels/plane_map.h"
#include "ovra/cpu/kernels/vector_exp.h"

namespace vorta::ovra::cpu {
namespace {

constexpr uint32_t kTableSize = 256;
constexpr float kNormalisation = 4194304.0f;  // 2^22
constexpr int kNormalisationShift = 22;

struct SoftmaxLayer {
  LayerHead head;
  uint32_t axis;
  uint32_t inner, outer;
  uint32_t word11;
  uint16_t table[kTableSize];
};

enum Axis : uint32_t { kChannels = 1, kColumns = 2, kRows = 3 };

// One line of values: its first element and the step between elements, in each tensor.
struct Line {
  int64_t in, out;
  int64_t inStep, outStep;
  uint64_t count;
};

// The lines of one image along `axis`, with whether each element takes the vector exponential.
template <class Visit>
void forEachLine(const Tensor& x, uint32_t axis, int64_t inRow, int64_t inPlane, int64_t outRow,
                 int64_t outPlane, uint64_t rowLength, Visit visit) {
  const uint64_t positions = uint64_t{x.h} * rowLength;
  const uint64_t groups = positions - positions % kBodyGroup;
  const uint64_t columnGroups = x.w - x.w % kBodyGroup;  // a row's columns in whole vectors
  if (axis == kRows) {
    for (uint64_t k = 0; k < x.c; ++k)
      for (uint64_t r = 0; r < x.h; ++r)
        visit(Line{static_cast<int64_t>(k) * inPlane + static_cast<int64_t>(r) * inRow,
                   static_cast<int64_t>(k) * outPlane + static_cast<int64_t>(r) * outRow, 1, 1, x.w},
              false);
  } else if (axis == kColumns) {
    for (uint64_t k = 0; k < x.c; ++k)
      for (uint64_t col = 0; col < x.w; ++col)
        visit(Line{static_cast<int64_t>(k) * inPlane + static_cast<int64_t>(col),
                   static_cast<int64_t>(k) * outPlane + static_cast<int64_t>(col), inRow, outRow, x.h},
              col < columnGroups);
  } else {
    for (uint64_t p = 0; p < positions; ++p) {
      const uint64_t r = p / rowLength, col = p % rowLength;
      visit(Line{static_cast<int64_t>(r) * inRow + static_cast<int64_t>(col),
                 static_cast<int64_t>(r) * outRow + static_cast<int64_t>(col), inPlane, outPlane, x.c},
            p < groups);
    }
  }
}

float scalarExp(float d) { return static_cast<float>(std::exp(static_cast<double>(d))); }

void floatLine(const float* in, float* out, const Line& l, bool vector, bool rowAxis) {
  float m = std::numeric_limits<float>::lowest();
  for (uint64_t i = 0; i < l.count; ++i) m = std::max(m, in[l.in + static_cast<int64_t>(i) * l.inStep]);
  const uint64_t groups = l.count - l.count % kBodyGroup;
  for (uint64_t i = 0; i < l.count; ++i) {
    const float d = in[l.in + static_cast<int64_t>(i) * l.inStep] - m;
    const bool body = rowAxis ? i < groups : vector;
    out[l.out + static_cast<int64_t>(i) * l.outStep] = body ? vectorExpUnfused(d) : scalarExp(d);
  }
  const auto at = [&](uint64_t i) -> float& { return out[l.out + static_cast<int64_t>(i) * l.outStep]; };
  if (!rowAxis) {
    float s = 0.0f;
    for (uint64_t i = 0; i < l.count; ++i) s += at(i);
    for (uint64_t i = 0; i < l.count; ++i) at(i) = at(i) / s;
    return;
  }
  // A row: four lane sums over the groups, then the rest one by one.
  float lane[kBodyGroup] = {};
  for (uint64_t g = 0; g < groups; g += kBodyGroup)
    for (uint32_t k = 0; k < kBodyGroup; ++k) lane[k] += at(g + k);
  float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (uint64_t i = groups; i < l.count; ++i) s += at(i);
  const float inverse = 1.0f / s;
  for (uint64_t i = 0; i < groups; ++i) at(i) *= inverse;
  for (uint64_t i = groups; i < l.count; ++i) at(i) /= s;
}

void byteLine(const uint8_t* in, uint8_t* out, const Line& l, const uint16_t* T, float outScale, int32_t zo) {
  uint8_t m = 0;
  for (uint64_t i = 0; i < l.count; ++i) m = std::max(m, in[l.in + static_cast<int64_t>(i) * l.inStep]);
  uint32_t S = 0;
  for (uint64_t i = 0; i < l.count; ++i) S += T[m - in[l.in + static_cast<int64_t>(i) * l.inStep]];
  // A zero or non-finite quotient (an empty table) gives the zero point; a huge one saturates.
  const float q = kNormalisation / (outScale * static_cast<float>(S));
  int64_t f = 0;
  if (std::isfinite(q)) f = static_cast<int64_t>(std::clamp(q, 0.0f, 2147483520.0f));
  // Wide, so that small output scales saturate instead of wrapping the largest values to 0.
  for (uint64_t i = 0; i < l.count; ++i) {
    const int64_t t =
        f * T[m - in[l.in + static_cast<int64_t>(i) * l.inStep]] + (int64_t{1} << (kNormalisationShift - 1));
    out[l.out + static_cast<int64_t>(i) * l.outStep] =
        static_cast<uint8_t>(std::clamp<int64_t>(zo + (t >> kNormalisationShift), 0, 255));
  }
}

uint32_t mf_ZelN_Softmax_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const FloatOrBytesOperands io =
      OVRA_FLOAT_OR_BYTES_OPERANDS_AS(op, kZelNUnsupported, "Error: Unsupported data element type.");
  if (io.status != kZelNOk) return io.status;
  const Tensor *x = io.x, *y = io.y;
  const bool isFloat = io.isFloat;
  const auto& L = op.params<SoftmaxLayer>();
  if (L.axis < kChannels || L.axis > kRows) {
    // Float nets that plan the line buffers in the workspace have a routine of their own to name.
    const bool planned = isFloat && op.revision() >= kScratchRevision;
    OVRA_REPORT(planned ? "Error: Unsupported Softmax Type." : "Error: Unsupported softmax.");
    if (planned) OVRA_REPORT("Error: mf_ZelN_Softmax_Neon_Outplace_Img_FL.");
    return kZelNUnsupported;
  }
  if (x->n != y->n || !sameExtents(*x, *y) || y->dataType != x->dataType || !dataOf<void>(*x) ||
      !dataOf<void>(*y)) {
    OVRA_REPORT("Error: Softmax from %ux%ux%ux%u to %ux%ux%ux%u.", x->n, x->c, x->h, x->w, y->n, y->c, y->h,
                y->w);
    return kZelNBadArgument;
  }
  const int64_t inRow = isFloat ? x->w : rowPitch(*x), outRow = isFloat ? y->w : rowPitch(*y);
  const int64_t inPlane = isFloat ? floatPlane(*x) : x->h * inRow,
                outPlane = isFloat ? floatPlane(*y) : y->h * outRow;
  // Along the channels the float path covers the h x w positions, the 8-bit one the padded rows.
  const uint64_t rowLength = isFloat ? x->w : static_cast<uint64_t>(inRow);
  if (!isFloat && inRow != outRow) {
    OVRA_REPORT("Error: Softmax rows of %lld and %lld bytes.", static_cast<long long>(inRow),
                static_cast<long long>(outRow));
    return kZelNBadArgument;
  }
  for (uint64_t b = 0; b < x->n; ++b) {
    const int64_t inItem = static_cast<int64_t>(b * x->c) * inPlane,
                  outItem = static_cast<int64_t>(b * y->c) * outPlane;
    forEachLine(*x, L.axis, inRow, inPlane, outRow, outPlane, rowLength, [&](const Line& l, bool vector) {
      if (isFloat)
        floatLine(dataOf<const float>(*x) + inItem, dataOf<float>(*y) + outItem, l, vector, L.axis == kRows);
      else
        byteLine(dataOf<const uint8_t>(*x) + inItem, dataOf<uint8_t>(*y) + outItem, l, L.table, y->scale,
                 y->zeroPoint);
    });
  }
  return kZelNOk;
}

void initSoftmaxEnv(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuSoftmaxClass);
  for (uint32_t i = 1; i < kSoftmaxEnvSize / 4; ++i) words[i] = 0;
}

}  // namespace

const OpEnvDef kSoftmaxDef =
    opEnvDef<kSoftmaxEnvSize, initSoftmaxEnv, ZelN_OpEnvNoOp, mf_ZelN_Softmax_OpEnv_Forward>();

}  // namespace vorta::ovra::cpu
