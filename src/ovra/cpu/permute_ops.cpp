#include "ovra/cpu/permute_ops.h"

#include <algorithm>
#include <cstring>

#include "ovra/cpu/tensor_box.h"

namespace vorta::ovra::cpu {
namespace {

struct PermuteLayer {
  LayerHead head;
  uint32_t order[4];
  uint32_t words12[9];
  uint32_t dimCount;
};

struct TransposeLayer {
  LayerHead head;
  uint32_t words8[2];
  uint32_t perm[5];
  uint32_t word15;
  uint32_t blockDims[4];
};

// The three non-batch axes (0 c, 1 h, 2 w) in the order of each Permute case.
constexpr uint32_t kCaseOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

// The case of `dimCount` and `order`; -1 when order[0] moves the batch axis.
int permuteCase(const PermuteLayer& L) {
  if (L.dimCount < 1 || L.dimCount > 4) return 0;
  if (L.order[0] != 0) return -1;
  if (L.dimCount == 1) return 0;
  if (L.dimCount == 2) return L.order[1] == 3 ? 4 : L.order[1] == 2 ? 2 : 0;
  const uint32_t a = L.order[1], b = L.order[2];
  if (a == 1 && b == 3) return 1;
  if (a == 2 && b == 1) return 2;
  if (a == 2 && b == 3) return 3;
  if (a == 3 && b == 1) return 4;
  if (a == 3 && b == 2) return 5;
  return 0;
}

// Case 0 moves each channel of an image as the input holds it, whatever extents the output has: float
// planes as h x w dense values to the output's plane starts, 8-bit channels as h rows of w bytes to
// the output's row pitch. False when that would write past an output image or read past the input.
bool copyPlanes(const Tensor& x, const Tensor& y, bool isFloat) {
  const uint64_t size = isFloat ? sizeof(float) : 1;
  const uint64_t inRow = isFloat ? x.w : rowPitch(x), outRow = isFloat ? x.w : rowPitch(y);
  const uint64_t inPlane = isFloat ? floatPlane(x) : x.h * inRow,
                 outPlane = isFloat ? floatPlane(y) : y.h * outRow;
  const uint64_t reach =
      x.c == 0 || x.h == 0 || x.w == 0 ? 0 : (x.c - 1) * outPlane + (x.h - 1) * outRow + x.w;
  if (y.n > x.n || reach > y.c * outPlane) return false;
  const auto* in = dataOf<const uint8_t>(x);
  auto* out = dataOf<uint8_t>(y);
  for (uint64_t b = 0; b < y.n; ++b)
    for (uint64_t k = 0; k < x.c; ++k)
      for (uint64_t r = 0; r < x.h; ++r)
        std::memmove(out + ((b * y.c + k) * outPlane + r * outRow) * size,
                     in + ((b * x.c + k) * inPlane + r * inRow) * size, x.w * size);
  return true;
}

uint32_t permuteForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] =
      OVRA_FLOAT_OR_BYTES_OPERANDS_AS(op, kZelNUnsupported, "Error: Unsupported Data Type (%u) in Permute.");
  if (status != kZelNOk) return status;
  const char* failure =
      isFloat ? "Error: mf_ZelN_Permute_OpEnv_C_FL." : "Error: mf_ZelN_Permute_OpEnv_C_Qua.";
  // Without output items no kernel runs, so not even the case is chosen.
  if (y->n < 1) return kZelNOk;
  const int which = permuteCase(op.params<PermuteLayer>());
  if (which < 0) {
    OVRA_REPORT("Error: Permute with N not supported.");
    OVRA_REPORT("%s", failure);
    return kZelNUnsupported;
  }
  if (!dataOf<void>(*x) || !dataOf<void>(*y)) {
    const char* kernel = isFloat ? "mf_ZelN_Permute_C_FL" : "mf_ZelN_Permute_C_Qua";
    report(kernel, __LINE__, isFloat ? "pfInData: %p, pfOutData: %p\n" : "pucInData: %p, pucOutData: %p\n",
           dataOf<void>(*x), dataOf<void>(*y));
    report(kernel, __LINE__, "%s",
           isFloat ? "Error: mf_ZelN_Permute_C_FL." : "Error: mf_ZelN_Permute_C_Qua.");
    OVRA_REPORT("%s", failure);
    return kZelNBadArgument;
  }
  // Batch first, then the case's order of (c, h, w).
  const uint32_t* order = kCaseOrders[which];
  const uint32_t perm[4] = {0, order[0] + 1, order[1] + 1, order[2] + 1};
  StridedBox box;
  const bool sameType = isType(*y, static_cast<DType>(x->dataType));
  if (sameType && which == 0 && copyPlanes(*x, *y, isFloat)) return kZelNOk;
  if (!sameType || which == 0 || reorderBox(*x, *y, perm, 4, Images::kFewer, box) >= 0) {
    OVRA_REPORT("Error: Permute of %ux%ux%u into %ux%ux%u.", x->c, x->h, x->w, y->c, y->h, y->w);
    OVRA_REPORT("%s", failure);
    return kZelNBadArgument;
  }
  copyBox(*x, 0, *y, box);
  return kZelNOk;
}

// A permutation of 0..count-1.
bool isPermutation(const uint32_t* p, uint32_t count) {
  bool seen[5] = {};
  for (uint32_t k = 0; k < count; ++k) {
    if (p[k] >= count || seen[p[k]]) return false;
    seen[p[k]] = true;
  }
  return true;
}

// The gather of Transpose: output axis k takes input axis perm[k], both in their layouts. Five axes
// use the five-dimensional layout on both sides.
uint32_t gather(const Tensor& x, const Tensor& y, const uint32_t* perm, uint32_t axes) {
  StridedBox box;
  const int axis = reorderBox(x, y, perm, axes, Images::kEqual, box);
  if (axis >= 0) {
    OVRA_REPORT("Error: Transpose axis %d of %ux%ux%ux%ux%u from %ux%ux%ux%ux%u.", axis, y.n, y.c, y.d, y.h,
                y.w, x.n, x.c, x.d, x.h, x.w);
    return kZelNBadArgument;
  }
  copyBox(x, 0, y, box);
  return kZelNOk;
}

// An R x S grid of blocks of B floats transposed to S x R, batch by batch.
uint32_t blockSwap(const Tensor& x, const Tensor& y, const TransposeLayer& L) {
  const uint32_t* p = L.perm;
  const uint32_t* e = L.blockDims;
  uint64_t R, S, B;
  if (p[0] == 0 && p[1] == 1 && p[2] == 2 && p[3] == 4 && p[4] == 3) {
    R = e[2], S = e[3], B = uint64_t{e[0]} * e[1];
  } else if (p[0] == 0 && p[1] == 2 && p[2] == 1 && p[3] == 3 && p[4] == 4) {
    R = e[0], S = e[1], B = uint64_t{e[2]} * e[3];
  } else {
    OVRA_REPORT("Unsupported perm in Transpose op.");
    return kZelNBadArgument;
  }
  B = roundUp(static_cast<uint32_t>(std::min<uint64_t>(B, UINT32_MAX / 2)), y.extents[1]);
  const uint64_t grid = R * S * B, outItem = uint64_t{y.c} * floatPlane(y);
  const uint64_t inTotal = uint64_t{x.n} * x.c * floatPlane(x), inItem = uint64_t{x.c} * B;
  // Every block of every batch item inside both tensors.
  if (x.n > y.n || (x.n > 0 && ((x.n - 1) * inItem + grid > inTotal || grid > outItem))) {
    OVRA_REPORT("Error: Transpose blocks %llux%llux%llu outside the tensors.",
                static_cast<unsigned long long>(R), static_cast<unsigned long long>(S),
                static_cast<unsigned long long>(B));
    return kZelNBadArgument;
  }
  StridedBox box;
  box.rank = 4;
  const uint64_t extent[4] = {x.n, S, R, B};
  const int64_t src[4] = {static_cast<int64_t>(inItem), static_cast<int64_t>(B), static_cast<int64_t>(S * B),
                          1};
  const int64_t dst[4] = {static_cast<int64_t>(outItem), static_cast<int64_t>(R * B), static_cast<int64_t>(B),
                          1};
  for (uint32_t k = 0; k < 4; ++k) box.extent[k] = extent[k], box.src[k] = src[k], box.dst[k] = dst[k];
  stridedCopy(dataOf<const float>(x), dataOf<float>(y), box);
  return kZelNOk;
}

uint32_t transposeForward(Net* net, uint32_t env, uint32_t layer, bool fiveD) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] = OVRA_FLOAT_OR_BYTES_OPERANDS_AS(
      op, kZelNUnsupported,
      fiveD ? "Error: Unsupported Data Type." : "[ERROR] Unsupported Data Type (%u).\n");
  if (status != kZelNOk) return status;
  const auto& L = op.params<TransposeLayer>();
  const uint32_t axes = fiveD || L.perm[4] != 0 ? 5 : 4;
  if (!isPermutation(L.perm, axes)) {
    // The float five-axis path knows only its two block swaps.
    if (!fiveD && isFloat && axes == 5) {
      OVRA_REPORT("Unsupported perm in Transpose op.");
      return kZelNBadArgument;
    }
    OVRA_REPORT("Error: Transpose order %u %u %u %u %u is no permutation.", L.perm[0], L.perm[1], L.perm[2],
                L.perm[3], L.perm[4]);
    return kZelNUnsupported;
  }
  if (!dataOf<void>(*x) || !dataOf<void>(*y) || y->dataType != x->dataType) {
    OVRA_REPORT("Error: Transpose from %p to %p.", dataOf<void>(*x), dataOf<void>(*y));
    return kZelNBadArgument;
  }
  if (!fiveD && isFloat && axes == 5) return blockSwap(*x, *y, L);
  return gather(*x, *y, L.perm, axes);
}

uint32_t transposeOperatorForward(Net* net, uint32_t env, uint32_t layer) {
  return transposeForward(net, env, layer, false);
}
uint32_t transpose5DForward(Net* net, uint32_t env, uint32_t layer) {
  return transposeForward(net, env, layer, true);
}

}  // namespace

const OpEnvDef kPermuteDef = plainOpEnvDef<kCpuPermuteClass, kPermuteEnvSize, permuteForward>();
const OpEnvDef kTransposeDef =
    plainOpEnvDef<kCpuTransposeClass, kTransposeEnvSize, transposeOperatorForward>();
const OpEnvDef kTranspose5DDef = plainOpEnvDef<kCpuTranspose5DClass, kTransposeEnvSize, transpose5DForward>();

}  // namespace vorta::ovra::cpu
