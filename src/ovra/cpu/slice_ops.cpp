/*
 * Cuts parts out of a float or 8-bit tensor by describing each cut as a four-axis box, with an
 * extent and a source and destination stride per axis, and handing it to copyBox. Axes are
 * numbered 0 to 3 for n, c, h and w throughout. Both forwards first check types, shapes and
 * ranges, and copy only once the whole request has passed, so a refused layer leaves its outputs
 * untouched. The element type must match between input and output; beyond that it only selects the
 * routine name and closing lines of the reports.
 */
#include "ovra/cpu/slice_ops.h"

#include "ovra/cpu/tensor_box.h"

namespace vorta::ovra::cpu {
namespace {

struct SliceLayer {
  LayerHead head;
  uint32_t axis;
};

// The field order and sizes fix where start and step are read. Both are indexed by axis like
// extentOf; their n entries are only printed, since n is never cut.
struct StridedSliceLayer {
  LayerHead head;
  uint32_t words8[5];
  int32_t start[4];
  uint32_t words17[6];
  int32_t step[4];
};

// The axis indexes a four-entry array unchecked, so callers must have limited it to 0..3.
uint64_t extentOf(const Tensor& t, uint32_t axis) {
  const uint32_t e[4] = {t.n, t.c, t.h, t.w};
  return e[axis];
}

// Which axes a Slice input can be cut along: a row only along w, a plane along h or w, anything
// else along c, h or w. A refusal is the path's own report, under the path's name `path`.
bool sliceAxisServed(const Tensor& x, uint32_t axis, const char* path) {
  if (x.c == 1 && x.h == 1) {
    if (axis != 3) report(path, __LINE__, "slice not supported");
    return axis == 3;
  }
  // A single channel counts as a plane only when h and w are both at least 2. With c = 1, h = 5, w
  // = 1 dims is 3, so axis 1 is accepted as well.
  const int dims = x.c == 1 && x.h >= 2 && x.w >= 2 ? 2 : 3;
  const bool served = dims == 2 ? axis == 2 || axis == 3 : axis >= 1 && axis <= 3;
  // The printed axis counts from the channels: c shows as 0, w as 2, and a refused n as -1.
  if (!served) report(path, __LINE__, "Dims: %d,  Axis: %d\n", dims, static_cast<int32_t>(axis - 1));
  return served;
}

uint32_t mf_ZelN_Slice_OpEnv_Forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const Tensor* x = op.input();
  if (!x || op.outputCount() < 1) {
    OVRA_REPORT("Error: the layer has no input or output tensor.");
    return kZelNBadArgument;
  }
  if (!OVRA_FLOAT_OR_BYTES(*x)) return kZelNUnsupported;
  // The float path's failure is closed by the forward, the 8-bit path's by the path itself.
  const bool isFloat = isType(*x, DType::kFloat32);
  const char* path = isFloat ? "mf_ZelN_Slice_C_FL" : "mf_ZelN_Slice_C_Qua";
  const uint32_t axis = op.params<SliceLayer>().axis;
  if (!sliceAxisServed(*x, axis, path)) {
    if (isFloat)
      OVRA_REPORT("Error: mf_ZelN_Slice_C_FL.");
    else
      report(path, __LINE__, "Error: mf_ZelN_Slice_C_Qua.");
    return kZelNBadArgument;
  }
  // Every piece inside the input, of its other extents and type, before anything is copied.
  uint64_t end = 0;
  for (uint32_t j = 0; j < op.outputCount(); ++j) {
    const Tensor* y = op.output(j);
    bool fits = y && y->dataType == x->dataType && dataOf<void>(*y) && dataOf<void>(*x);
    for (uint32_t a = 0; fits && a < 4; ++a) fits = a == axis || extentOf(*y, a) == extentOf(*x, a);
    // The running end bounds the pieces together, not just singly. They may stop short of the
    // input's extent, which leaves its tail uncopied, but may not pass it.
    end += y ? extentOf(*y, axis) : 0;
    if (!fits || end > extentOf(*x, axis)) {
      report(path, __LINE__, "Error: Slice piece %u ends at %llu of %llu.", j,
             static_cast<unsigned long long>(end), static_cast<unsigned long long>(extentOf(*x, axis)));
      if (isFloat)
        OVRA_REPORT("Error: mf_ZelN_Slice_C_FL.");
      else
        report(path, __LINE__, "Error: mf_ZelN_Slice_C_Qua.");
      return kZelNBadArgument;
    }
  }
  int64_t inStride[4];
  planarStrides(*x, inStride);
  // Counts positions along the axis, not elements. Outputs of 2 and 4 channels from a 6-channel
  // input start at 0 and 2, each multiplied by the channel stride.
  uint64_t offset = 0;
  for (uint32_t j = 0; j < op.outputCount(); ++j) {
    const Tensor& y = *op.output(j);
    StridedBox box;
    box.rank = 4;
    planarStrides(y, box.dst);
    for (uint32_t a = 0; a < 4; ++a) box.extent[a] = extentOf(y, a), box.src[a] = inStride[a];
    copyBox(*x, offset * static_cast<uint64_t>(inStride[axis]), y, box);
    offset += extentOf(y, axis);
  }
  return kZelNOk;
}

uint32_t mf_ZelN_StrideSlice_OpEnv_C_FL(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = OVRA_OPERANDS(op);
  if (status != kZelNOk) return status;
  if (!isFloatOrBytes(*x)) {
    OVRA_REPORT("[ERROR]: Unsupported DataType in StrideSlice.");
    return kZelNUnsupported;
  }
  const auto& L = op.params<StridedSliceLayer>();
  // The form checks are the kernels' own reports, under the kernel of the input's type.
  const char* kernel =
      isType(*x, DType::kFloat32) ? "mf_ZelN_StridedSlice_C_FL" : "mf_ZelN_StridedSlice_C_U8";
  if (x->d != 1) {
    report(kernel, __LINE__, "[ERROR]: Unsupported 5 dimension in StrideSlice Neon(C).");
    if (isType(*x, DType::kFloat32)) OVRA_REPORT("[ERROR]: mf_ZelN_StridedSlice_C_FL.");
    OVRA_REPORT("[ERROR] mf_ZelN_StrideSlice_OpEnv_C_FL");
    return kZelNBadArgument;
  }
  const bool sameN = y->n == x->n, sameC = y->c == x->c, sameH = y->h == x->h, sameW = y->w == x->w;
  // Which axes are cut is inferred from the extents that differ, not from the layer. Equal shapes,
  // or a change in w alone, match neither form and are refused.
  const bool channels = sameN && !sameC && sameH && sameW;
  const bool rows = sameN && sameC && !sameH;
  if (!channels && !rows) {
    report(kernel, __LINE__,
           "[ERROR]: Unsupported Axes or unnecessary op in StrideSlice Neon(C)                         "
           "Inp:%ux%ux%ux%u, Out:%ux%ux%ux%u, Step:%d-%d-%d-%d, Start:%d-%d-%d-%d.\n",
           x->n, x->c, x->h, x->w, y->n, y->c, y->h, y->w, L.step[0], L.step[1], L.step[2], L.step[3],
           L.start[0], L.start[1], L.start[2], L.start[3]);
    if (isType(*x, DType::kFloat32)) OVRA_REPORT("[ERROR]: mf_ZelN_StridedSlice_C_FL.");
    OVRA_REPORT("[ERROR] mf_ZelN_StrideSlice_OpEnv_C_FL");
    return kZelNUnsupported;
  }
  // The cut axes take their start and step; every index they name lies inside the input.
  int64_t inStride[4];
  planarStrides(*x, inStride);
  StridedBox box;
  box.rank = 4;
  planarStrides(*y, box.dst);
  uint64_t from = 0;
  for (uint32_t a = 0; a < 4; ++a) {
    // An axis whose extent is unchanged is copied whole, whatever start and step the layer holds
    // for it.
    const bool cut = (a == 1 && channels) || (a == 2 && rows) || (a == 3 && rows && !sameW);
    const int64_t start = cut ? L.start[a] : 0, step = cut ? L.step[a] : 1;
    const uint64_t extent = extentOf(*y, a);
    // The sign tests come first because the range test is unsigned. Start 1, step 2 and extent 3
    // reach index 1 + 2 * 2 = 5, so the input needs at least 6. An empty extent names no index and
    // passes.
    if (start < 0 || step < 1 ||
        (extent > 0 && static_cast<uint64_t>(start) + (extent - 1) * step >= extentOf(*x, a))) {
      OVRA_REPORT("Error: StridedSlice axis %u from %lld by %lld for %llu of %llu.", a,
                  static_cast<long long>(start), static_cast<long long>(step),
                  static_cast<unsigned long long>(extent), static_cast<unsigned long long>(extentOf(*x, a)));
      OVRA_REPORT("[ERROR] mf_ZelN_StrideSlice_OpEnv_C_FL");
      return kZelNBadArgument;
    }
    box.extent[a] = extent;
    // Stepping is done by widening the source stride, while the starts of the cut axes add up to
    // one source offset.
    box.src[a] = inStride[a] * step;
    from += static_cast<uint64_t>(start * inStride[a]);
  }
  if (!dataOf<void>(*x) || !dataOf<void>(*y) || y->dataType != x->dataType) return kZelNBadArgument;
  copyBox(*x, from, *y, box);
  return kZelNOk;
}

}  // namespace

const OpEnvDef kSliceDef = plainOpEnvDef<kCpuSliceClass, kSliceEnvSize, mf_ZelN_Slice_OpEnv_Forward>();
const OpEnvDef kStridedSliceDef =
    plainOpEnvDef<kCpuStridedSliceClass, kStridedSliceEnvSize, mf_ZelN_StrideSlice_OpEnv_C_FL>();

}  // namespace vorta::ovra::cpu
