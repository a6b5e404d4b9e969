#include "ovra/cpu/crop_yuv_resize_ops.h"

#include <initializer_list>

#include "ovra/cpu/colour_convert_ops.h"
#include "ovra/cpu/io_layouts.h"
#include "ovra/cpu/kernels/resize_coefficients.h"
#include "ovra/cpu/op_scratch.h"
#include "runtime/base/arith.h"

namespace vorta::ovra::cpu {
namespace {

struct CropYuvLayer {
  LayerHead head;
  uint32_t x, y, h, w;  ///< the crop rectangle
  uint32_t order;       ///< 0 planes R, G, B; 1 B, G, R
  uint32_t mode;        ///< 0 bilinear, 1 nearest
  uint32_t outW, outH;
};

constexpr uint32_t kBilinear = 0, kNearest = 1, kBgr = 1;
constexpr int32_t kWeightBits = 22;

enum class Source { kI420, kYv12, kSemiPlanar };

// One image of a 4:2:0 frame: luma rows of `pitch`, and the chroma sample of chroma column c in row r
// at u[r * chromaPitch + c * step] (likewise v); semi-planar pairs have step 2.
struct Frame {
  const uint8_t *luma, *u, *v;
  uint64_t pitch, chromaPitch, step;
};

struct Names {
  const char* floatInput;
  uint32_t floatCode;
  const char* wrongType;
  const char* count;
  const char* order;
  const char* interface;
  const char* failed;
};

void sampleImage(const CropYuvLayer& L, const Frame& f, uint32_t inH, uint32_t inW, const ResizeCoef* cols,
                 const ResizeCoef* rows, uint8_t* out, uint64_t pitch, uint64_t plane) {
  const uint64_t first = L.order == kBgr ? 2 : 0, last = 2 - first;
  const float sy = static_cast<float>(L.h) / static_cast<float>(L.outH);
  const float sx = static_cast<float>(L.w) / static_cast<float>(L.outW);
  const int32_t stepY = saturate_trunc<int32_t>(sy * 65536.0f),
                stepX = saturate_trunc<int32_t>(sx * 65536.0f);
  const uint8_t* luma = f.luma + uint64_t{L.y} * f.pitch + L.x;
  const uint64_t chroma = uint64_t{L.y >> 1} * f.chromaPitch + uint64_t{L.x >> 1} * f.step;
  for (uint64_t r = 0; r < L.outH; ++r)
    for (uint64_t c = 0; c < L.outW; ++c) {
      uint8_t Y, U, V;
      if (L.mode == kBilinear) {
        // The chroma of a luma offset is its half added to the half of the crop origin.
        const ResizeCoef& Yr = rows[r];
        const ResizeCoef& Xc = cols[c];
        const ResizeCoef halfY{Yr.lo >> 1, Yr.hi >> 1, Yr.frac}, halfX{Xc.lo >> 1, Xc.hi >> 1, Xc.frac};
        Y = mf_ZelN_TableBlend(luma, f.pitch, 1, Yr, Xc, kWeightBits);
        U = mf_ZelN_TableBlend(f.u + chroma, f.chromaPitch, f.step, halfY, halfX, kWeightBits);
        V = mf_ZelN_TableBlend(f.v + chroma, f.chromaPitch, f.step, halfY, halfX, kWeightBits);
      } else {
        const uint64_t sy0 = mf_ZelN_NearestIndex(L.y, stepY, r, inH),
                       sx0 = mf_ZelN_NearestIndex(L.x, stepX, c, inW);
        const uint64_t at = (sy0 >> 1) * f.chromaPitch + (sx0 >> 1) * f.step;
        Y = f.luma[sy0 * f.pitch + sx0];
        U = f.u[at];
        V = f.v[at];
      }
      uint8_t rgb[3];
      mf_ZelN_YuvToRgb_Q16(Y, U, V, rgb);
      out[first * plane + r * pitch + c] = rgb[0];
      out[plane + r * pitch + c] = rgb[1];
      out[last * plane + r * pitch + c] = rgb[2];
    }
}

uint32_t cropYuvForward(Net* net, uint32_t env, uint32_t layer, Source source, const Names& names) {
  const OpView op(net, env, layer);
  const Tensor* x = op.input();
  const Tensor* y = op.output();
  if (!x || !y) return kZelNBadArgument;
  if (isType(*x, DType::kFloat32)) {
    OVRA_REPORT("%s", names.floatInput);
    return names.floatCode;
  }
  if (!isType(*x, DType::kUint8)) {
    OVRA_REPORT("%s", names.wrongType);
    return kZelNBadArgument;
  }
  const auto& L = op.params<CropYuvLayer>();
  const bool semi = source == Source::kSemiPlanar;
  if (semi && L.mode != kBilinear && L.mode != kNearest) {
    OVRA_REPORT("[ERRO] Unsupported Resize Mode in Crop_NV21TORGB_Resize(U8_NEON).");
    OVRA_REPORT("%s", names.failed);
    return kZelNBadArgument;
  }
  const uint32_t inputs = op.inputCount();
  const Tensor* c1 = inputs > 1 ? op.input(1) : nullptr;
  const Tensor* c2 = inputs > 2 ? op.input(2) : nullptr;
  uint32_t layout = x->layout;
  if (semi && inputs == 2) {
    if (c1->h * 2 != x->h || c1->w != x->w || c1->c != x->c || c1->n != x->n) {
      OVRA_REPORT(
          "[ERROR] The parameter is wrong inCrop_NV21ToRGB_Resize_U8_Neon (B:%d %d, C:%d %d, H:%d %d, W:%d "
          "%d).\n",
          static_cast<int>(c1->n), static_cast<int>(x->n), static_cast<int>(c1->c), static_cast<int>(x->c),
          static_cast<int>(c1->h), static_cast<int>(x->h), static_cast<int>(c1->w), static_cast<int>(x->w));
      OVRA_REPORT("%s", names.failed);
      return kZelNBadArgument;
    }
    if (!is(x->layout, Layout::kYPlane) ||
        (!is(c1->layout, Layout::kUvPlane) && !is(c1->layout, Layout::kVuPlane))) {
      OVRA_REPORT("[ERROR] Unsupported input's layout (%d, %d) in Crop_NV21ToRGB_Resize_U8_Neon.\n",
                  static_cast<int>(x->layout), static_cast<int>(c1->layout));
      OVRA_REPORT("%s", names.failed);
      return kZelNBadArgument;
    }
    layout = static_cast<uint32_t>(is(c1->layout, Layout::kUvPlane) ? Layout::kNv12 : Layout::kNv21);
  } else if (inputs != 1 && (semi || inputs != 3)) {
    OVRA_REPORT(names.count, static_cast<int>(inputs));
    OVRA_REPORT("%s", names.failed);
    return kZelNBadArgument;
  }
  if (x->n < 1) return kZelNOk;
  const bool known = !semi || is(layout, Layout::kNv21) || is(layout, Layout::kNv12);
  if (L.order > kBgr || L.mode > kNearest || !known) {
    OVRA_REPORT("%s", names.order);
    OVRA_REPORT("%s", names.interface);
    OVRA_REPORT("%s", names.failed);
    return kZelNUnsupported;
  }
  const uint64_t R = rowPitch(*x), P = uint64_t{x->h} * R;
  const uint64_t chromaPitch = semi ? R : inputs == 3 ? rowPitch(*c1) : R / 2;
  const uint64_t chromaImage = inputs == 1 ? 0
                               : semi      ? uint64_t{c1->c} * c1->h * R
                                           : uint64_t{x->c} * c1->h * chromaPitch;
  // Bilinear reads the whole rectangle, nearest clamps to the frame; a frame in one tensor must hold
  // its chroma after the luma, and separate chroma tensors every image.
  const bool inside = uint64_t{L.x} + L.w <= x->w && uint64_t{L.y} + L.h <= x->h;
  bool fits = L.w >= 1 && L.h >= 1 && L.outW >= 1 && L.outH >= 1 && (L.mode == kNearest || inside) &&
              y->c >= 3 && y->n >= x->n && y->h == L.outH && y->w == L.outW && isType(*y, DType::kUint8) &&
              dataOf<void>(*x) && dataOf<void>(*y);
  if (inputs == 1) {
    fits = fits && x->c >= 2;
  } else {
    const uint64_t need = uint64_t{x->n} * chromaImage;
    for (const Tensor* c : {c1, c2}) {
      if (c == nullptr) continue;
      fits = fits && isType(*c, DType::kUint8) && dataOf<void>(*c) && cpuTensorBytes(*c) >= need &&
             uint64_t{c->h} * 2 >= x->h && chromaPitch * (semi ? 1 : 2) >= x->w;
    }
  }
  if (!fits) {
    OVRA_REPORT("[ERROR] Crop of %ux%u at (%u, %u) from %ux%ux%u into %ux%ux%u.", L.w, L.h, L.x, L.y, x->c,
                x->h, x->w, y->c, y->h, y->w);
    OVRA_REPORT("%s", names.failed);
    return kZelNBadArgument;
  }
  ResizeCoef* cols = nullptr;
  if (L.mode == kBilinear) {
    const uint64_t need = (uint64_t{L.outW} + L.outH) * sizeof(ResizeCoef);
    Scratch scratch(op, op.envWords()[1]);
    cols = static_cast<uint32_t>(op.scratchSize()) >= need ? static_cast<ResizeCoef*>(scratch.take(need))
                                                           : nullptr;
    if (cols == nullptr) {
      OVRA_REPORT("[ERROR] Crop tables of %llu bytes.", static_cast<unsigned long long>(need));
      return kZelNBadArgument;
    }
    mf_ZelN_ResizeCoefTable(static_cast<int32_t>(L.w), static_cast<int32_t>(L.outW), cols, kWeightBits,
                            static_cast<float>(L.w) / static_cast<float>(L.outW));
    mf_ZelN_ResizeCoefTable(static_cast<int32_t>(L.h), static_cast<int32_t>(L.outH), cols + L.outW,
                            kWeightBits, static_cast<float>(L.h) / static_cast<float>(L.outH));
  }
  const bool uFirst = is(layout, Layout::kNv12);
  const uint64_t Rout = rowPitch(*y), Pout = uint64_t{y->h} * Rout;
  for (uint64_t b = 0; b < x->n; ++b) {
    const uint8_t* luma = dataOf<const uint8_t>(*x) + b * x->c * P;
    Frame f{luma, nullptr, nullptr, R, chromaPitch, semi ? 2u : 1u};
    if (semi) {
      const uint8_t* pairs = inputs == 1 ? luma + P : dataOf<const uint8_t>(*c1) + b * chromaImage;
      f.u = pairs + (uFirst ? 0 : 1);
      f.v = pairs + (uFirst ? 1 : 0);
    } else {
      const uint8_t* first = inputs == 1 ? luma + P : dataOf<const uint8_t>(*c1) + b * chromaImage;
      const uint8_t* second = inputs == 1 ? luma + P + P / 4 : dataOf<const uint8_t>(*c2) + b * chromaImage;
      f.u = source == Source::kI420 ? first : second;
      f.v = source == Source::kI420 ? second : first;
    }
    sampleImage(L, f, x->h, x->w, cols, cols ? cols + L.outW : nullptr, dataOf<uint8_t>(*y) + b * y->c * Pout,
                Rout, Pout);
  }
  return kZelNOk;
}

constexpr Names kI420Names = {
    "[ERROR] Unsuuprted Crop_I420TORGB_Resize (FL)",
    kZelNUnsupported,
    "[ERROR] Wrong input data type in Crop_I420ToRGB_Resize_Neon_forward.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_I420ToRGB_Resize_U8_Neon.\n",
    "[LOG] Unsupported Channel Order in Crop_I420ToRGB_Resize_U8.",
    "[ERROR] mf_ZelN_Crop_I420ToRGB_Resize_Neon_Quant_Inferface.",
    "[ERROR] mf_ZelN_Crop_I420ToRGB_Resize_OpEnv_U8_NEON."};
constexpr Names kYv12Names = {
    "[ERROR] Unsupported Data Type (FLOAT) in Crop_YV12ToRGB_Resize.",
    kZelNBadArgument,
    "[ERROR] Wrong input data type in Crop_YV12ToRGB_Resize_Neon_forward.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_YV12ToRGB_Resize_Neon_U8.\n",
    "[LOG] Unsupported Channel Order in Crop_YV12ToRGB_Resize_U8.",
    "[ERROR] mf_ZelN_Crop_YV12ToRGB_Resize_Neon_Quant_Inferface.",
    "[ERROR] mf_ZelN_Crop_YV12ToRGB_Resize_OpEnv_U8_Neon."};
constexpr Names kNv21Names = {
    "[ERROR] Unsupported Crop_NV21TORGB_Resize(FL).",
    kZelNUnsupported,
    "[ERROR] Wrong input data type in Crop_NV21TORGB_Resize_Neon_forward.",
    "[ERROR] The number of inputs is wrong (%d) in Crop_NV21ToRGB_Resize_U8_Neon.\n",
    "[ERROR] Unsupported Channel Order in Crop_NV21ToRGB_Resize_U8.",
    "[ERROR] mf_ZelN_Crop_NV21ToRGB_Resize_Neon_Quant_Inferface.",
    "[ERROR] mf_ZelN_Crop_NV21ToRGB_Resize_U8_NEON."};

uint32_t cropI420(Net* n, uint32_t e, uint32_t l) {
  return cropYuvForward(n, e, l, Source::kI420, kI420Names);
}
uint32_t cropYv12(Net* n, uint32_t e, uint32_t l) {
  return cropYuvForward(n, e, l, Source::kYv12, kYv12Names);
}
uint32_t cropNv21(Net* n, uint32_t e, uint32_t l) {
  return cropYuvForward(n, e, l, Source::kSemiPlanar, kNv21Names);
}

// The scratch offset is rebased only for the modes that use it; word 1 stays as the blob gives it.
uint32_t rebaseForMode(Net* net, uint32_t env, uint32_t layer, uint32_t plan) {
  const uint32_t mode = at<CropYuvLayer>(net, layer)->mode;
  return mode == kBilinear || mode == kNearest ? mf_ZelN_OpEnvRebaseScratch(net, env, layer, plan) : kZelNOk;
}
template <uint32_t Id>
void initKeepingScratch(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(Id);
  for (uint32_t i = 2; i < kCropYuvResizeEnvSize / 4; ++i) words[i] = 0;
}
template <uint32_t Id, uint32_t (*Forward)(Net*, uint32_t, uint32_t)>
constexpr OpEnvDef cropDef() {
  return {{kCropYuvResizeEnvSize, initKeepingScratch<Id>, ZelN_ObjectReleaseNoOp},
          rebaseForMode,
          ZelN_OpEnvNoOp,
          ZelN_OpEnvReshapeNoOp,
          Forward,
          nullptr,
          nullptr};
}

}  // namespace

uint32_t cropYuvResizeScratchBytes(const Net* net, uint32_t layer) {
  const auto& L = *at<CropYuvLayer>(net, layer);
  if (L.mode != kBilinear) return 0;
  const uint64_t bytes = (uint64_t{L.outW} + L.outH) * sizeof(ResizeCoef) + kScratchAlign;
  return bytes > UINT32_MAX / 2 ? 0 : static_cast<uint32_t>(bytes);
}

const OpEnvDef kCropYv12ToRgbResizeDef = cropDef<kCpuCropYv12ToRgbResizeClass, cropYv12>();
const OpEnvDef kCropI420ToRgbResizeDef = cropDef<kCpuCropI420ToRgbResizeClass, cropI420>();
const OpEnvDef kCropNv21ToRgbResizeDef = cropDef<kCpuCropNv21ToRgbResizeClass, cropNv21>();

}  // namespace vorta::ovra::cpu
