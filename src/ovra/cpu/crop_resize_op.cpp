/*
 * Scales a rectangle of the first three 8-bit planes of each image to the output size. The forward
 * entry sorts out operand types, then hands over to the kernel, which checks the rectangle and
 * tensors, fills coordinate tables in the op's scratch and walks images, planes, rows and columns
 * with them. The tables depend only on the geometry, so one fill serves the whole batch. The
 * scratch query repeats the kernel's size formulas and has to stay in step with them.
 */
#include "ovra/cpu/crop_resize_op.h"

#include <algorithm>

#include "ovra/core/cpu_plan.h"
#include "ovra/cpu/kernels/resize_coefficients.h"
#include "ovra/cpu/op_scratch.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

// The height is stored before the width. The kernel takes the output size from the output tensor,
// not from outW and outH.
struct CropResizeLayer {
  LayerHead head;
  uint32_t x, y, h, w;  ///< the crop rectangle
  uint32_t mode;
  uint32_t outW, outH;
};

constexpr uint32_t kBilinear = 0, kNearest = 1;
constexpr uint32_t kModeWord = 12;
static_assert(offsetof(CropResizeLayer, mode) == 4 * kModeWord);
constexpr int32_t kWeightBits = 22;
constexpr uint32_t kPlanes = 3;

uint32_t mf_ZelN_Crop_Resize_Neon_Quant_Inferface(const OpView& op, const Tensor& x, const Tensor& y) {
  const auto& L = op.params<CropResizeLayer>();
  // An empty batch succeeds before the mode or the data pointers are looked at.
  if (x.n < 1) return kZelNOk;
  if (L.mode != kBilinear && L.mode != kNearest) {
    OVRA_REPORT("[ERROR] Unsupported Resize Mode.");
    OVRA_REPORT("[ERROR] mf_ZelN_Crop_Resize_Neon_Quant_Inferface.");
    return kZelNUnsupported;
  }
  // Bilinear reads the whole rectangle, which must lie inside the input and hold a pixel; nearest
  // clamps to the input and steps by 0 over an empty crop.
  const bool inside = uint64_t{L.x} + L.w <= x.w && uint64_t{L.y} + L.h <= x.h;
  if ((L.mode == kBilinear && (L.w < 1 || L.h < 1 || !inside)) || x.w < 1 || x.h < 1 || y.w < 1 || y.h < 1 ||
      x.c < kPlanes || y.c < kPlanes || y.n < x.n || !isType(y, DType::kUint8) || !dataOf<void>(x) ||
      !dataOf<void>(y)) {
    OVRA_REPORT("[ERROR] Crop_Resize of %ux%u at (%u, %u) from %ux%ux%u into %ux%ux%u.", L.w, L.h, L.x, L.y,
                x.c, x.h, x.w, y.c, y.h, y.w);
    return kZelNBadArgument;
  }
  const float sy = static_cast<float>(L.h) / static_cast<float>(y.h),
              sx = static_cast<float>(L.w) / static_cast<float>(y.w);
  const uint64_t Rin = rowPitch(x), Pin = uint64_t{x.h} * Rin, Rout = rowPitch(y),
                 Pout = uint64_t{y.h} * Rout;
  // The tables lie at the scratch start (nearest: rounded up to 16 bytes), bounded by the workspace.
  Scratch scratch(op, op.words()[1]);
  // Nearest sizes its table by the output pitch rather than the width, because the fill below
  // writes a whole pitch of entries.
  const uint64_t need =
      L.mode == kBilinear ? (uint64_t{y.w} + y.h) * sizeof(ResizeCoef) : Rout * sizeof(int32_t);
  void* tables = scratch.take(need, L.mode == kBilinear ? alignof(ResizeCoef) : kScratchAlign);
  // Output writes must not land on the tables, which are still read for later rows and planes.
  if (tables == nullptr || !apart(tables, need, y)) {
    OVRA_REPORT("[ERROR] Crop_Resize tables of %llu bytes.", static_cast<unsigned long long>(need));
    return kZelNBadArgument;
  }
  // One block serves both modes: bilinear splits it into y.w column entries followed by y.h row
  // entries, nearest reads it as plain int32 indices.
  auto* cols = static_cast<ResizeCoef*>(tables);
  ResizeCoef* rows = cols + y.w;
  auto* nearCols = static_cast<int32_t*>(tables);
  // Source pixels per output pixel in Q16: 100 columns onto 200 give sx 0.5 and stepX 32768. Only
  // nearest uses these.
  const int32_t stepY = saturate_trunc<int32_t>(sy * 65536.0f),
                stepX = saturate_trunc<int32_t>(sx * 65536.0f);
  if (L.mode == kBilinear) {
    mf_ZelN_ResizeCoefTable(static_cast<int32_t>(L.w), static_cast<int32_t>(y.w), cols, kWeightBits, sx);
    mf_ZelN_ResizeCoefTable(static_cast<int32_t>(L.h), static_cast<int32_t>(y.h), rows, kWeightBits, sy);
  } else {
    // One entry for every column of the output pitch; the columns past the output's width are not written.
    for (uint64_t j = 0; j < Rout; ++j)
      nearCols[j] = static_cast<int32_t>(mf_ZelN_NearestIndex(L.x, stepX, j, x.w));
  }
  for (uint64_t b = 0; b < x.n; ++b)
    for (uint64_t k = 0; k < kPlanes; ++k) {
      const uint8_t* src = dataOf<const uint8_t>(x) + b * x.c * Pin + k * Pin;
      uint8_t* dst = dataOf<uint8_t>(y) + b * y.c * Pout + k * Pout;
      for (uint64_t i = 0; i < y.h; ++i) {
        uint8_t* row = dst + i * Rout;
        if (L.mode == kBilinear) {
          // The bilinear tables count from the crop's corner, so the pointer is moved there;
          // nearest indices already include L.x and L.y and count from the plane's start.
          const uint8_t* crop = src + uint64_t{L.y} * Rin + L.x;
          for (uint64_t j = 0; j < y.w; ++j)
            row[j] = mf_ZelN_TableBlend(crop, Rin, 1, rows[i], cols[j], kWeightBits);
        } else {
          const uint8_t* line = src + mf_ZelN_NearestIndex(L.y, stepY, i, x.h) * Rin;
          for (uint64_t j = 0; j < y.w; ++j) row[j] = line[nearCols[j]];
        }
      }
    }
  return kZelNOk;
}

uint32_t Crop_Resize_Neon_forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = OVRA_OPERANDS(op);
  if (status != kZelNOk) return status;
  if (OVRA_REFUSE_TYPE(*x, DType::kFloat32, "[ERROR] Unsupported Crop_Resize(FL)")) return kZelNUnsupported;
  if (!isType(*x, DType::kUint8)) {
    OVRA_REPORT("[ERROR] Wrong input data type in Crop_Resize_Neon_forward.");
    return kZelNBadArgument;
  }
  const uint32_t e = mf_ZelN_Crop_Resize_Neon_Quant_Inferface(op, *x, *y);
  if (e != kZelNOk) OVRA_REPORT("[ERROR] mf_ZelN_Crop_Resize_Quant_OpEnv_U8_NEON.");
  return e;
}

}  // namespace

// A 640x480 output needs (640 + 480) * 12 = 13440 bytes for bilinear; nearest with a pitch of 640
// needs 15 + 2560 = 2575, the 15 covering the worst start alignment.
uint32_t cropResizeScratchBytes(const Net* net, uint32_t layer) {
  const OpView op(const_cast<Net*>(net), 0, layer);
  const Tensor* y = op.output();
  if (y == nullptr) return 0;
  // Bilinear: a column and a row table of 12-byte entries; nearest: a column table of one i32 a pitch
  // column, at the start rounded up to 16.
  const uint64_t bytes = op.params<CropResizeLayer>().mode == kBilinear
                             ? (uint64_t{y->w} + y->h) * sizeof(ResizeCoef)
                             : kScratchAlign - 1 + uint64_t{rowPitch(*y)} * sizeof(int32_t);
  return scratchOrNone(bytes);
}

const OpEnvDef kCropResizeDef =
    cropOpEnvDef<kCpuCropResizeClass, kCropResizeEnvSize, kModeWord, Crop_Resize_Neon_forward>();

}  // namespace vorta::ovra::cpu
