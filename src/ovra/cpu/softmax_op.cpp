#include "ovra/cpu/softmax_op.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "ovra/core/memory.h"
#include "ovra/cpu/kernels/plane_map.h"
#include "ovra/cpu/kernels/vector_exp.h"
#include "ovra/cpu/op_scratch.h"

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

// Nets from these builds on take the line buffers from the two workspace blocks at OpEnv words 1 and 2;
// older ones have the operator allocate them on every forward.
constexpr uint32_t kPlannedFloatRevision = kScratchRevision, kPlannedByteRevision = 60;

// The 8-bit routine of each axis, under whose name its allocation failures report.
constexpr const char* kByteRoutines[] = {nullptr, "mf_ZelN_Softmax_Chl_Neon_Quant",
                                         "mf_ZelN_Softmax_Height_Neon_Quant",
                                         "mf_ZelN_Softmax_Width_Neon_Quant"};
constexpr const char kFloatRoutine[] = "mf_ZelN_Softmax_Neon_Outplace_Img_FL";

// The two line buffers of one image: the maxima (one float or byte per line) and the sums (one float
// or u32 per line); sizes in bytes, UINT64_MAX past 64 bits.
struct BufferSizes {
  uint64_t max = 0, sum = 0;
};

uint64_t product(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t ab = 0, abc = 0;
  return __builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc) ? UINT64_MAX : abc;
}

// Lines per image along each axis: the positions of a plane (float: its padded plane P; 8-bit: the R x H
// padded rows), C x W columns, C x H rows.
BufferSizes bufferSizes(const Tensor& x, uint32_t axis) {
  const bool isFloat = isType(x, DType::kFloat32);
  uint64_t a = 0, b = 0;
  if (axis == kChannels) {
    a = isFloat ? floatPlane(x) : rowPitch(x);
    b = isFloat ? 1 : x.h;
  } else {
    a = x.c;
    b = axis == kColumns ? x.w : x.h;
  }
  return {product(a, b, isFloat ? sizeof(float) : sizeof(uint8_t)),
          product(a, b, isFloat ? sizeof(float) : sizeof(uint32_t))};
}

bool planned(const OpView& op, bool isFloat) {
  return op.revision() >= (isFloat ? kPlannedFloatRevision : kPlannedByteRevision);
}

// One line of values: its first element and the step between elements, in each tensor.
struct Line {
  int64_t in, out;
  int64_t inStep, outStep;
  uint64_t count;
};

// The lines of one image along `axis`, numbered from 0, with whether each element takes the vector
// exponential.
template <class Visit>
void forEachLine(const Tensor& x, uint32_t axis, int64_t inRow, int64_t inPlane, int64_t outRow,
                 int64_t outPlane, uint64_t rowLength, Visit visit) {
  const uint64_t positions = uint64_t{x.h} * rowLength;
  const uint64_t groups = positions - positions % kBodyGroup;
  const uint64_t columnGroups = x.w - x.w % kBodyGroup;  // a row's columns in whole vectors
  uint64_t index = 0;
  if (axis == kRows) {
    for (uint64_t k = 0; k < x.c; ++k)
      for (uint64_t r = 0; r < x.h; ++r)
        visit(Line{static_cast<int64_t>(k) * inPlane + static_cast<int64_t>(r) * inRow,
                   static_cast<int64_t>(k) * outPlane + static_cast<int64_t>(r) * outRow, 1, 1, x.w},
              index++, false);
  } else if (axis == kColumns) {
    for (uint64_t k = 0; k < x.c; ++k)
      for (uint64_t col = 0; col < x.w; ++col)
        visit(Line{static_cast<int64_t>(k) * inPlane + static_cast<int64_t>(col),
                   static_cast<int64_t>(k) * outPlane + static_cast<int64_t>(col), inRow, outRow, x.h},
              index++, col < columnGroups);
  } else {
    for (uint64_t p = 0; p < positions; ++p) {
      const uint64_t r = p / rowLength, col = p % rowLength;
      visit(Line{static_cast<int64_t>(r) * inRow + static_cast<int64_t>(col),
                 static_cast<int64_t>(r) * outRow + static_cast<int64_t>(col), inPlane, outPlane, x.c},
            p, p < groups);
    }
  }
}

float scalarExp(float d) { return static_cast<float>(std::exp(static_cast<double>(d))); }

// One line, its maximum kept in `m` and its sum in `s` (the line's entries of the two buffers).
void floatLine(const float* in, float* out, const Line& l, bool vector, bool rowAxis, float& m, float& s) {
  m = std::numeric_limits<float>::lowest();
  for (uint64_t i = 0; i < l.count; ++i) m = std::max(m, in[l.in + static_cast<int64_t>(i) * l.inStep]);
  const uint64_t groups = l.count - l.count % kBodyGroup;
  for (uint64_t i = 0; i < l.count; ++i) {
    const float d = in[l.in + static_cast<int64_t>(i) * l.inStep] - m;
    const bool body = rowAxis ? i < groups : vector;
    out[l.out + static_cast<int64_t>(i) * l.outStep] = body ? vectorExpUnfused(d) : scalarExp(d);
  }
  const auto at = [&](uint64_t i) -> float& { return out[l.out + static_cast<int64_t>(i) * l.outStep]; };
  if (!rowAxis) {
    s = 0.0f;
    for (uint64_t i = 0; i < l.count; ++i) s += at(i);
    for (uint64_t i = 0; i < l.count; ++i) at(i) = at(i) / s;
    return;
  }
  // A row: four lane sums over the groups, then the rest one by one.
  float lane[kBodyGroup] = {};
  for (uint64_t g = 0; g < groups; g += kBodyGroup)
    for (uint32_t k = 0; k < kBodyGroup; ++k) lane[k] += at(g + k);
  s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (uint64_t i = groups; i < l.count; ++i) s += at(i);
  const float inverse = 1.0f / s;
  for (uint64_t i = 0; i < groups; ++i) at(i) *= inverse;
  for (uint64_t i = groups; i < l.count; ++i) at(i) /= s;
}

void byteLine(const uint8_t* in, uint8_t* out, const Line& l, const uint16_t* T, float outScale, int32_t zo,
              uint8_t& m, uint32_t& S) {
  m = 0;
  for (uint64_t i = 0; i < l.count; ++i) m = std::max(m, in[l.in + static_cast<int64_t>(i) * l.inStep]);
  S = 0;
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

constexpr const char* kByteMaxLines[] = {nullptr, "Error: Malloc the pucMaxVal in softmax channel.",
                                         "Error: Malloc the pucMaxVal in softmax height.",
                                         "Error: Malloc the pucMaxVal in softmax width."};
constexpr const char* kByteSumLines[] = {nullptr, "Error: Malloc the puiInpSum in softmax channel.",
                                         "Error: Malloc the puiInpSum in softmax height.",
                                         "Error: Malloc the puiInpSum in softmax width."};
constexpr const char* kByteRoutineLines[] = {nullptr, "Error: mf_ZelN_Softmax_Chl_Neon_Quant.",
                                             "Error: mf_ZelN_Softmax_Height_Neon_Quant.",
                                             "Error: mf_ZelN_Softmax_Width_Neon_Quant."};

struct SystemBlock {
  void operator()(void* p) const { std::free(p); }
};

// The line buffers of one forward: the workspace blocks at OpEnv words 1 and 2 in planned nets, else
// blocks of the heap that are given back when the forward returns.
struct LineBuffers {
  void* max = nullptr;
  void* sum = nullptr;
  std::unique_ptr<void, HeapBlock> floatMax, floatSum;
  std::unique_ptr<void, SystemBlock> byteMax, byteSum;
};

uint32_t takeBuffers(const OpView& op, const Tensor& x, const Tensor& y, uint32_t axis, bool isFloat,
                     LineBuffers& b) {
  const BufferSizes size = bufferSizes(x, axis);
  if (size.max == 0) return kZelNOk;  // no lines
  if (planned(op, isFloat)) {
    const uint32_t* words = op.words();
    b.max = size.max == UINT64_MAX ? nullptr : Scratch(op, words[1]).take(size.max);
    b.sum = size.sum == UINT64_MAX ? nullptr : Scratch(op, words[2]).take(size.sum);
    // Written while the input is read and the output written: apart from both and from each other.
    const auto at = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
    if (!b.max || !b.sum || (at(b.max) < at(b.sum) + size.sum && at(b.sum) < at(b.max) + size.max) ||
        !apart(b.max, size.max, x) || !apart(b.max, size.max, y) || !apart(b.sum, size.sum, x) ||
        !apart(b.sum, size.sum, y)) {
      OVRA_REPORT(
          "Error: Softmax buffers %u+%llu and %u+%llu outside the workspace of %u bytes, over each other or "
          "over the tensors.",
          words[1], static_cast<unsigned long long>(size.max), words[2],
          static_cast<unsigned long long>(size.sum), header(op.net())->workspaceSize);
      return kZelNBadArgument;
    }
    return kZelNOk;
  }
  if (isFloat) {
    if (size.max != UINT64_MAX) b.floatMax.reset(mf_ZelN_FastMalloc_Align16Byte(size.max));
    if (size.sum != UINT64_MAX) b.floatSum.reset(mf_ZelN_FastMalloc_Align16Byte(size.sum));
    if (!b.floatMax || !b.floatSum) {
      report(kFloatRoutine, __LINE__,
             "[ERROR] Failed to Malloc in softmax_FL max_buffer:%p total_buffer:%p.\n", b.floatMax.get(),
             b.floatSum.get());
      return kZelNNoMemory;
    }
    b.max = b.floatMax.get();
    b.sum = b.floatSum.get();
    return kZelNOk;
  }
  if (size.max != UINT64_MAX) b.byteMax.reset(std::malloc(size.max));
  if (b.byteMax && size.sum != UINT64_MAX) b.byteSum.reset(std::malloc(size.sum));
  if (!b.byteMax || !b.byteSum) {
    report(kByteRoutines[axis], __LINE__, "%s", b.byteMax ? kByteSumLines[axis] : kByteMaxLines[axis]);
    OVRA_REPORT("%s", kByteRoutineLines[axis]);
    return kZelNNoMemory;
  }
  b.max = b.byteMax.get();
  b.sum = b.byteSum.get();
  return kZelNOk;
}

uint32_t softmaxForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const FloatOrBytesOperands io =
      OVRA_FLOAT_OR_BYTES_OPERANDS_AS(op, kZelNUnsupported, "Error: Unsupported data element type.");
  if (io.status != kZelNOk) return io.status;
  const Tensor *x = io.x, *y = io.y;
  const bool isFloat = io.isFloat;
  const auto& L = op.params<SoftmaxLayer>();
  if (L.axis < kChannels || L.axis > kRows) {
    // Float nets that plan the line buffers in the workspace have a routine of their own to name.
    const bool planes = isFloat && planned(op, isFloat);
    if (planes) {
      report(kFloatRoutine, __LINE__, "Error: Unsupported Softmax Type.");
      OVRA_REPORT("Error: mf_ZelN_Softmax_Neon_Outplace_Img_FL.");
    } else {
      OVRA_REPORT("Error: Unsupported softmax.");
    }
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
  LineBuffers buffers;
  if (const uint32_t e = takeBuffers(op, *x, *y, L.axis, isFloat, buffers); e != kZelNOk) return e;
  for (uint64_t b = 0; b < x->n; ++b) {
    const int64_t inItem = static_cast<int64_t>(b * x->c) * inPlane,
                  outItem = static_cast<int64_t>(b * y->c) * outPlane;
    forEachLine(*x, L.axis, inRow, inPlane, outRow, outPlane, rowLength,
                [&](const Line& l, uint64_t i, bool vector) {
                  if (isFloat)
                    floatLine(dataOf<const float>(*x) + inItem, dataOf<float>(*y) + outItem, l, vector,
                              L.axis == kRows, static_cast<float*>(buffers.max)[i],
                              static_cast<float*>(buffers.sum)[i]);
                  else
                    byteLine(dataOf<const uint8_t>(*x) + inItem, dataOf<uint8_t>(*y) + outItem, l, L.table,
                             y->scale, y->zeroPoint, static_cast<uint8_t*>(buffers.max)[i],
                             static_cast<uint32_t*>(buffers.sum)[i]);
                });
  }
  return kZelNOk;
}

void initSoftmaxEnv(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuSoftmaxClass);
  for (uint32_t i = 1; i < kSoftmaxEnvSize / 4; ++i) words[i] = 0;
}

// The two blocks the layer's buffers need at its current shapes in a net that plans them; none else.
BufferSizes plannedSizes(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* x = op.input();
  const uint32_t axis = op.params<SoftmaxLayer>().axis;
  if (!x || !isFloatOrBytes(*x) || axis < kChannels || axis > kRows ||
      !planned(op, isType(*x, DType::kFloat32)))
    return {};
  return bufferSizes(*x, axis);
}

// Words 1 and 2, the offsets of the max and sum buffers, move with the plan's workspace base.
uint32_t createSoftmaxEnv(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const BufferSizes size = plannedSizes(net, env, layer);
  const uint64_t bytes[2] = {size.max, size.sum};
  return mf_ZelN_OpEnvRebaseScratch2(net, env, layer, plan, bytes);
}

}  // namespace

const OpEnvDef kSoftmaxDef = opEnvDef<kSoftmaxEnvSize, initSoftmaxEnv, createSoftmaxEnv, softmaxForward>();

uint32_t softmaxScratchBytes(const Net* net, uint32_t layer) {
  auto* n = const_cast<Net*>(net);
  const BufferSizes size = plannedSizes(n, at<LayerHead>(net, layer)->opEnv, layer);
  if (size.max == 0 || size.max == UINT64_MAX || size.sum == UINT64_MAX) return 0;
  // The sum buffer starts a 16-byte step past the max buffer, which create aligns to 16.
  return scratchCapped(size.max + kScratchAlign + size.sum);
}

void placeSoftmaxBuffers(Net* net, uint32_t env, uint32_t layer, uint32_t start) {
  uint32_t* words = at<uint32_t>(net, env);
  words[1] = start;
  words[2] = static_cast<uint32_t>(start + plannedSizes(net, env, layer).max + kScratchAlign);
}

}  // namespace vorta::ovra::cpu
