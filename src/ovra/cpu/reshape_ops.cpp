#include "ovra/cpu/reshape_ops.h"

#include <cstring>
#include <memory>

#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/elementwise_frame.h"
#include "ovra/cpu/op_scratch.h"
#include "ovra/cpu/tensor_box.h"

namespace vorta::ovra::cpu {
namespace {

struct ReshapeLayer {
  LayerHead head;
  int32_t dims[4];
  uint32_t layout;
};

// A tensor walked in element order: up to five axes, outermost first, with their strides.
struct Walk {
  uint32_t rank = 0;
  uint64_t extent[5] = {};
  int64_t stride[5] = {};
  uint64_t count() const {
    uint64_t n = 1;
    for (uint32_t k = 0; k < rank; ++k) n *= extent[k];
    return n;
  }
};

// Channels first (n, c, d, h, w) or channels last (n, h, w, c) in the tensor's own layout.
Walk walkOf(const Tensor& t, bool channelsLast) {
  Walk w;
  const bool isFloat = isType(t, DType::kFloat32);
  if (is(t.layout, Layout::kPlanar5D) || (!isFloat && !channelsLast)) {
    const uint64_t row = is(t.layout, Layout::kPlanar5D) ? rowPitch5D(t) : rowPitch(t);
    // Unsigned products: a refused tensor's strides may pass 64 bits before its size is checked.
    const uint64_t z = row * t.h, k = z * t.d;
    const uint64_t e[5] = {t.n, t.c, t.d, t.h, t.w};
    const int64_t s[5] = {static_cast<int64_t>(k * t.c), static_cast<int64_t>(k), static_cast<int64_t>(z),
                          static_cast<int64_t>(row), 1};
    w.rank = 5;
    for (uint32_t i = 0; i < 5; ++i) w.extent[i] = e[i], w.stride[i] = s[i];
    return w;
  }
  int64_t s[4];
  planarStrides(t, s);
  const uint64_t e[4] = {t.n, t.c, t.h, t.w};
  const uint32_t order[2][4] = {{0, 1, 2, 3}, {0, 2, 3, 1}};
  w.rank = 4;
  for (uint32_t i = 0; i < 4; ++i)
    w.extent[i] = e[order[channelsLast][i]], w.stride[i] = s[order[channelsLast][i]];
  return w;
}

Walk denseWalk(uint64_t count) {
  Walk w;
  w.rank = 1;
  w.extent[0] = count;
  w.stride[0] = 1;
  return w;
}

// Element i of `from` goes to element i of `to`, for every i; both walks hold the same count.
template <class T>
void walkCopy(const T* src, const Walk& from, T* dst, const Walk& to) {
  uint64_t a[5] = {}, b[5] = {};
  int64_t s = 0, d = 0;
  const uint64_t total = from.count();
  const auto step = [](const Walk& w, uint64_t* index, int64_t& at) {
    for (uint32_t k = w.rank; k-- > 0;) {
      at += w.stride[k];
      if (++index[k] < w.extent[k]) return;
      at -= w.stride[k] * static_cast<int64_t>(w.extent[k]);
      index[k] = 0;
    }
  };
  for (uint64_t i = 0; i < total; ++i) {
    dst[d] = src[s];
    step(from, a, s);
    step(to, b, d);
  }
}

bool walkCopyBytes(uint32_t size, const void* src, const Walk& from, void* dst, const Walk& to) {
  switch (size) {
    case 1: walkCopy(static_cast<const uint8_t*>(src), from, static_cast<uint8_t*>(dst), to); return true;
    case 2: walkCopy(static_cast<const uint16_t*>(src), from, static_cast<uint16_t*>(dst), to); return true;
    case 4: walkCopy(static_cast<const uint32_t*>(src), from, static_cast<uint32_t*>(dst), to); return true;
    default: return false;
  }
}

// Moves x into y in `order`; an output in the input's memory goes through the scratch.
uint32_t reorder(const OpView& op, const Tensor& x, const Tensor& y, const Walk& from, const Walk& to) {
  if (from.count() != to.count()) {
    OVRA_REPORT("Error: Reshape iInCh(%u)*iInH(%u)*iInW(%u) != iOutCh(%u)*iOutH(%u)*iOutW(%u).\n", x.c, x.h,
                x.w, y.c, y.h, y.w);
    return kZelNBadArgument;
  }
  const uint32_t size = elementSize(x.dataType);
  if (dataOf<void>(x) != dataOf<void>(y)) {
    walkCopyBytes(size, dataOf<void>(x), from, dataOf<void>(y), to);
    return kZelNOk;
  }
  // The object has no capacity word: the scratch must fit the workspace.
  void* scratch = op.scratch();
  const uint64_t bytes = from.count() * size;
  const uint64_t offset = op.words()[1];
  if (scratch == nullptr || offset < kBaseBias ||
      offset - kBaseBias + bytes > header(op.net())->workspaceSize) {
    OVRA_REPORT("[ERROR] The pointer of buffer is null in mf_ZelN_Reshape_Common_C_FL.");
    return kZelNBadArgument;
  }
  walkCopyBytes(size, dataOf<void>(x), from, scratch, denseWalk(from.count()));
  walkCopyBytes(size, scratch, denseWalk(from.count()), dataOf<void>(y), to);
  return kZelNOk;
}

// A float channels-first reshape that changes the batch count other than by turning channels into
// batch items: its elements go through the scratch.
bool throughScratch(const Tensor& x, const Tensor& y, bool hwc) {
  if (hwc || !isType(x, DType::kFloat32) || x.n == y.n) return false;
  const bool channelsToItems = x.n == 1 && y.c == 1 && x.h == y.h && x.w == y.w && x.c == y.n;
  return !channelsToItems;
}

// The changed batch count: every input plane de-pitched into the scratch, then every output row taken
// from it.
uint32_t mf_ZelN_Reshape_Common_C_FL(const OpView& op, const Tensor& x, const Tensor& y, const Walk& from,
                                     const Walk& to) {
  void* scratch = op.scratch();
  const uint64_t bytes = from.count() * sizeof(float), offset = op.words()[1];
  if (scratch == nullptr || offset < kBaseBias ||
      offset - kBaseBias + bytes > header(op.net())->workspaceSize) {
    OVRA_REPORT("[ERROR] The pointer of buffer is null in mf_ZelN_Reshape_Common_C_FL.");
    OVRA_REPORT("[ERROR] mf_ZelN_Reshape_Common_C_FL.");
    return kZelNBadArgument;
  }
  if (from.count() != to.count()) {
    OVRA_REPORT("Error: Reshape iInCh(%u)*iInH(%u)*iInW(%u) != iOutCh(%u)*iOutH(%u)*iOutW(%u).\n", x.c, x.h,
                x.w, y.c, y.h, y.w);
    OVRA_REPORT("[ERROR] mf_ZelN_Reshape_Common_C_FL.");
    return kZelNBadArgument;
  }
  walkCopyBytes(sizeof(float), dataOf<void>(x), from, scratch, denseWalk(from.count()));
  walkCopyBytes(sizeof(float), scratch, denseWalk(from.count()), dataOf<void>(y), to);
  return kZelNOk;
}

// Shape class of one side: 1 one row, 2 one plane, 3 several planes (or a single element).
uint32_t shapeClass(uint64_t c, uint64_t h, uint64_t w) {
  if (c == 1 && h == 1 && w >= 2) return 1;
  if (c == 1 && h >= 2 && w >= 2) return 2;
  return 3;
}

// Nets older than revision 45 take the dense buffer of a padded input from the heap: the channels-last
// buffer of the whole float input, or one item of a channels-first move. Null when the block is refused
// or its size does not fit 64 bits.
std::unique_ptr<void, HeapBlock> earlyBuffer(uint64_t elements, uint64_t size) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, size, &bytes)) return nullptr;
  return std::unique_ptr<void, HeapBlock>(mf_ZelN_FastMalloc_Align16Byte(bytes));
}

uint32_t reshapeForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] = OVRA_FLOAT_OR_BYTES_OPERANDS(op);
  if (status != kZelNOk) return status;
  const bool hwc = is(op.params<ReshapeLayer>().layout, Layout::kNhwc);
  if (isFloat && dataOf<void>(*x) == dataOf<void>(*y)) {
    OVRA_REPORT("Error: Unsupported Inplace Operation in reshape.");
    return kZelNUnsupported;
  }
  if (!dataOf<void>(*x) || !dataOf<void>(*y) || y->dataType != x->dataType ||
      (!hwc && dataOf<void>(*x) == dataOf<void>(*y))) {
    OVRA_REPORT("Error: mf_ZelN_Reshape_C_FL.");
    return kZelNBadArgument;
  }
  // The 8-bit channels-first path moves one batch item at a time: each item's c x h x w must match.
  if (!isFloat && !hwc && y->n >= 1 && uint64_t{x->c} * x->h * x->w != uint64_t{y->c} * y->h * y->w) {
    OVRA_REPORT("Error: Reshape iInCh*iInH*iInW != iOutCh*iOutH*iOutW.");
    OVRA_REPORT("Error: mf_ZelN_Reshape_C_FL.");
    return kZelNBadArgument;
  }
  const bool early = op.revision() < kEarlyScratchRevision;
  const Walk from = walkOf(*x, hwc), to = walkOf(*y, hwc);
  if (isFloat && hwc && early && from.count() == to.count()) {
    // The whole input, channels last, in a cleared heap block, and from there into the output.
    std::unique_ptr<void, HeapBlock> heap = earlyBuffer(from.count(), sizeof(float));
    if (!heap) {
      OVRA_REPORT("[ERROR] mf_ZelN_FastMalloc_Align16Byte in reshape.");
      return kZelNNoMemory;
    }
    std::memset(heap.get(), 0, from.count() * sizeof(float));
    walkCopyBytes(sizeof(float), dataOf<void>(*x), from, heap.get(), denseWalk(from.count()));
    walkCopyBytes(sizeof(float), heap.get(), denseWalk(from.count()), dataOf<void>(*y), to);
    return kZelNOk;
  }
  if (isFloat && !hwc && y->n == x->n && is(x->layout, Layout::kPlanar) && is(y->layout, Layout::kPlanar)) {
    const uint64_t P = floatPlane(*x), Q = floatPlane(*y);
    for (uint64_t b = 0; b < x->n; ++b) {
      const uint32_t e = mf_ZelN_Reshape_OneBatch_C_FL(
          dataOf<const float>(*x) + b * x->c * P, static_cast<int32_t>(x->c), static_cast<int32_t>(x->h),
          static_cast<int32_t>(x->w), P, dataOf<float>(*y) + b * y->c * Q, static_cast<int32_t>(y->c),
          static_cast<int32_t>(y->h), static_cast<int32_t>(y->w), Q, op.revision(), nullptr);
      if (e != kZelNOk) {
        OVRA_REPORT("Error: mf_ZelN_Reshape_C_FL.");
        return e;
      }
    }
    return kZelNOk;
  }
  // The 8-bit channels-first move of a padded input takes an item's dense copy from the heap in nets
  // older than revision 45.
  if (!isFloat && !hwc && early && x->n == y->n && shapeClass(x->c, x->h, x->w) != 1 &&
      x->w != rowPitch(*x)) {
    // Each item's rows, de-pitched into a heap block, then to the output's rows.
    uint64_t item = 0;
    std::unique_ptr<void, HeapBlock> heap;
    if (!__builtin_mul_overflow(uint64_t{x->c} * x->h, uint64_t{x->w}, &item)) heap = earlyBuffer(item, 1);
    if (!heap) {
      OVRA_REPORT("[ERROR] Failed to Malloc.");
      OVRA_REPORT("Error: mf_ZelN_Reshape_C_FL.");
      return kZelNNoMemory;
    }
    Walk oneIn = from, oneOut = to;
    oneIn.extent[0] = oneOut.extent[0] = 1;
    for (uint64_t b = 0; b < y->n; ++b) {
      walkCopyBytes(1, dataOf<const uint8_t>(*x) + b * from.stride[0], oneIn, heap.get(), denseWalk(item));
      walkCopyBytes(1, heap.get(), denseWalk(item), dataOf<uint8_t>(*y) + b * to.stride[0], oneOut);
    }
    return kZelNOk;
  }
  if (throughScratch(*x, *y, hwc)) return mf_ZelN_Reshape_Common_C_FL(op, *x, *y, from, to);
  const uint32_t e = reorder(op, *x, *y, from, to);
  if (e != kZelNOk) OVRA_REPORT("Error: mf_ZelN_Reshape_C_FL.");
  return e;
}

uint32_t reshape5DForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (!OVRA_FLOAT_OR_BYTES(*x)) return kZelNUnsupported;
  if (dataOf<void>(*x) == dataOf<void>(*y)) {
    OVRA_REPORT("Error: Unsupported Inplace Operation in reshape.");
    return kZelNUnsupported;
  }
  const bool served = (is(x->layout, Layout::kPlanar) && is(y->layout, Layout::kPlanar5D)) ||
                      (is(x->layout, Layout::kPlanar5D) && is(y->layout, Layout::kPlanar));
  if (!served) {
    report(isType(*x, DType::kFloat32) ? "mf_ZelN_3DCNN_Reshape_FL_Imp" : "mf_ZelN_3DCNN_Reshape_U8_Imp",
           __LINE__, "Error: Unsupported Data layout.");
    return kZelNUnsupported;
  }
  if (!dataOf<void>(*x) || !dataOf<void>(*y) || y->dataType != x->dataType) {
    OVRA_REPORT_SHAPES(*x, *y);
    return kZelNBadArgument;
  }
  return reorder(op, *x, *y, walkOf(*x, false), walkOf(*y, false));
}

// Flatten is the channels-first reshape to one value per channel.
uint32_t flattenForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] = OVRA_FLOAT_OR_BYTES_OPERANDS(op);
  if (status != kZelNOk) return status;
  if (dataOf<void>(*x) == dataOf<void>(*y)) {
    OVRA_REPORT(isFloat ? "Error: Unsupported Inplace Operation in Flatten."
                        : "Error: Unsupported Inplace Operation in Flatten Quant.");
    return kZelNUnsupported;
  }
  if (!dataOf<void>(*x) || !dataOf<void>(*y)) {
    OVRA_REPORT(isFloat ? "pfInData: %p, pfOutData: %p\n" : "pucInData: %p, pucOutData: %p\n",
                dataOf<void>(*x), dataOf<void>(*y));
    OVRA_REPORT(isFloat ? "Error: mf_ZelN_Flatten_C_FL." : "Error: mf_ZelN_Flatten_C_Qua.");
    return kZelNBadArgument;
  }
  if (y->dataType != x->dataType || y->n != x->n || y->h != 1 || y->w != 1) {
    OVRA_REPORT_SHAPES(*x, *y);
    return kZelNBadArgument;
  }
  return reorder(op, *x, *y, walkOf(*x, false), walkOf(*y, false));
}

void initReshapeEnv(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuReshapeClass);
  words[1] = 0;
}
void initReshape5DEnv(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kCpuReshape5DClass);
  words[1] = 0;
}

// Only a channels-last layer owns scratch in the plan.
uint32_t mf_ZelN_ReshapeRebaseScratchIfHwc(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  if (plan == 0 || !is(at<ReshapeLayer>(net, layer)->layout, Layout::kNhwc)) return kZelNOk;
  at<uint32_t>(net, env)[1] += at<CpuPlan>(net, plan)->base;
  return kZelNOk;
}

}  // namespace

void mcDePitch(float* dense, const float* pitched, int32_t count, uint64_t run, uint64_t pitch) {
  if (count < 0) {
    report("mcDePitch", __LINE__, "mcDePitch() parameters error!");
    return;
  }
  for (int64_t k = 0; k < count; ++k) std::memcpy(dense + k * run, pitched + k * pitch, run * sizeof(float));
}

void mcEnPitch(float* pitched, const float* dense, int32_t count, uint64_t run, uint64_t pitch) {
  if (count < 0) {
    report("mcEnPitch", __LINE__, "mcEnPitch() parameters error!");
    return;
  }
  for (int64_t k = 0; k < count; ++k) std::memcpy(pitched + k * pitch, dense + k * run, run * sizeof(float));
}

uint32_t mf_ZelN_Reshape_OneBatch_C_FL(const float* in, int32_t c, int32_t h, int32_t w, uint64_t inPlane,
                                       float* out, int32_t c2, int32_t h2, int32_t w2, uint64_t outPlane,
                                       uint32_t revision, void* scratch) {
  if (in == nullptr || out == nullptr || static_cast<const void*>(in) == static_cast<void*>(out))
    return kZelNBadArgument;
  const int64_t count = int64_t{c} * h * w;
  if (c < 0 || h < 0 || w < 0 || c2 < 0 || h2 < 0 || w2 < 0 || count != int64_t{c2} * h2 * w2) {
    OVRA_REPORT("Error: Reshape iInCh(%d)*iInH(%d)*iInW(%d) != iOutCh(%d)*iOutH(%d)*iOutW(%d).\n", c, h, w,
                c2, h2, w2);
    return kZelNBadArgument;
  }
  const uint64_t hw = uint64_t(h) * w, hw2 = uint64_t(h2) * w2;
  const bool dePitch = shapeClass(c, h, w) == 3 && hw != inPlane;
  const bool enPitch = shapeClass(c2, h2, w2) == 3 && hw2 != outPlane;
  if (!dePitch) {
    if (enPitch) {
      mcEnPitch(out, in, c2, hw2, outPlane);
    } else {
      std::memcpy(out, in, static_cast<uint64_t>(count) * sizeof(float));
    }
    return kZelNOk;
  }
  std::unique_ptr<void, HeapBlock> heap;
  auto* dense = static_cast<float*>(scratch);
  if (revision < kEarlyScratchRevision) {
    heap = earlyBuffer(static_cast<uint64_t>(count), sizeof(float));
    if (!heap) {
      OVRA_REPORT("[ERROR] Failed to Malloc.");
      return kZelNNoMemory;
    }
    dense = static_cast<float*>(heap.get());
  }
  if (dense == nullptr) {
    // No buffer: the dense run order is walked straight from one side's planes to the other's.
    for (uint64_t i = 0; i < static_cast<uint64_t>(count); ++i)
      out[(enPitch ? i / hw2 * outPlane + i % hw2 : i)] = in[i / hw * inPlane + i % hw];
    return kZelNOk;
  }
  mcDePitch(dense, in, c, hw, inPlane);
  if (enPitch) {
    mcEnPitch(out, dense, c2, hw2, outPlane);
  } else {
    std::memcpy(out, dense, static_cast<uint64_t>(count) * sizeof(float));
  }
  return kZelNOk;
}

uint32_t reshapeScratchBytes(const Net* net, uint32_t layer) {
  const OpView op = layerOp(net, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return 0;
  const bool hwc = is(op.params<ReshapeLayer>().layout, Layout::kNhwc);
  if (!hwc && !throughScratch(*x, *y, hwc)) return 0;
  const uint64_t bytes = uint64_t{x->n} * x->c * x->d * x->h * x->w * elementSize(x->dataType);
  return scratchCapped(bytes);
}

void placeReshapeScratch(Net* net, uint32_t env, uint32_t layer, uint32_t start) {
  // Create rebases only a channels-last layer's offset; any other is written as the forward reads it.
  const bool hwc = is(at<ReshapeLayer>(net, layer)->layout, Layout::kNhwc);
  at<uint32_t>(net, env)[1] = hwc ? start : start + cpuPlanFirstBase(net);
}

const OpEnvDef kReshapeDef =
    opEnvDef<kReshapeEnvSize, initReshapeEnv, mf_ZelN_ReshapeRebaseScratchIfHwc, reshapeForward>();
const OpEnvDef kFlattenDef = plainOpEnvDef<kCpuFlattenClass, kFlattenEnvSize, flattenForward>();
const OpEnvDef kReshape5DDef =
    opEnvDef<kReshapeEnvSize, initReshape5DEnv, mf_ZelN_ReshapeRebaseScratchIfHwc, reshape5DForward>();

}  // namespace vorta::ovra::cpu
