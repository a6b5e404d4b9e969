#include "ovra/cpu/crop_i444_resize_ops.h"

#include <cstddef>
#include <cstdint>

#include "ovra/cpu/i444_kernels.h"
#include "ovra/cpu/io_layouts.h"
#include "ovra/cpu/op_scratch.h"
#include "ovra/cpu/yuv_image.h"

namespace vorta::ovra::cpu {
namespace {

struct CropI444Layer {
  LayerHead head;
  uint32_t x, y, h, w;  ///< the crop rectangle
  uint32_t mode;        ///< 1 nearest; nothing else is served
  uint32_t outW, outH;
};

constexpr uint32_t kNearest = 1;
constexpr uint32_t kModeWord = 12;
static_assert(offsetof(CropI444Layer, mode) == 4 * kModeWord);
constexpr uint32_t kPlanes = 3;

using Kernel = void (*)(const ZelN_YUV422CropArgs*);

// What one image's kernel call needs beyond the source and destination: the kernels and the scratch
// table of the nearest one.
struct Job {
  ZelN_YUV422CropArgs args;
  Kernel copy, nearest;
};

// The checks both layers share once their inputs are read: a crop and an output of at least one
// pixel, an origin the 32-bit kernels can hold, an output of three 8-bit planes a source image, a
// copied crop inside the source's columns, and the scratch of the nearest table.
uint32_t prepare(const OpView& op, const Tensor& x, const Tensor& y, uint32_t pixels, Job& job) {
  const auto& L = op.params<CropI444Layer>();
  const bool copied = L.h == L.outH && L.w == L.outW;
  // The nearest steps of an empty crop are 0: every output pixel reads the crop's origin.
  const bool fits = ((L.w >= 1 && L.h >= 1) || L.mode == kNearest) && L.outW >= 1 && L.outH >= 1 &&
                    pixels >= 1 && L.x <= INT32_MAX && L.y <= INT32_MAX &&
                    (!copied || uint64_t{L.x} + L.w <= pixels) && y.c >= kPlanes && y.n >= x.n &&
                    y.h == L.outH && y.w == L.outW && isType(y, DType::kUint8) && dataOf<void>(x) &&
                    dataOf<void>(y);
  if (!fits) {
    OVRA_REPORT("[ERROR] Crop of %ux%u at (%u, %u) from %ux%ux%u into %ux%ux%u.", L.w, L.h, L.x, L.y, x.c,
                x.h, x.w, y.c, y.h, y.w);
    return kZelNBadArgument;
  }
  const uint64_t Rout = rowPitch(y);
  ZelN_YUV422CropArgs& a = job.args;
  a.srcHeight = x.h;
  a.srcWidth = x.w;
  a.srcStride = static_cast<int32_t>(rowPitch(x));
  a.srcPlaneSize = static_cast<uint32_t>(uint64_t{x.h} * rowPitch(x));
  a.outRows = L.outH;
  a.outCols = L.outW;
  a.outRowLength = static_cast<int32_t>(Rout);
  a.outPlaneStride = static_cast<int32_t>(uint64_t{y.h} * Rout);
  a.cropX = static_cast<int32_t>(L.x);
  a.cropY = static_cast<int32_t>(L.y);
  a.cropHeight = L.h;
  a.cropWidth = L.w;
  a.resizeMode = L.mode;
  a.yStep = static_cast<float>(L.h) / static_cast<float>(L.outH);
  a.xStep = static_cast<float>(L.w) / static_cast<float>(L.outW);
  if (copied) return kZelNOk;
  const uint64_t need = 2 * Rout * sizeof(int32_t);
  // The net states no capacity for the table: the caller's workspace bounds it.
  Scratch scratch(op, op.words()[1]);
  a.indexTable = static_cast<int32_t*>(scratch.take(need));
  if (a.indexTable == nullptr || !apart(a.indexTable, need, y)) {
    OVRA_REPORT("[ERROR] Crop table of %llu bytes.", static_cast<unsigned long long>(need));
    return kZelNBadArgument;
  }
  return kZelNOk;
}

void runImage(const Job& job) {
  const ZelN_YUV422CropArgs& a = job.args;
  (a.cropHeight == a.outRows && a.cropWidth == a.outCols ? job.copy : job.nearest)(&a);
}

uint32_t mf_ZelN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon(const OpView& op, const Tensor& x, const Tensor& y) {
  const auto& L = op.params<CropI444Layer>();
  if (L.mode != kNearest) {
    OVRA_REPORT("[ERROR] Unsuppored resize mode (%d) in mf_ZelN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon\n",
                static_cast<int>(L.mode));
    OVRA_REPORT("[ERROR] mf_ZelN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon.");
    return kZelNUnsupported;
  }
  if (x.n < 1) return kZelNOk;
  // Rows hold whole groups of U Y V Y.
  if (rowPitch(x) < roundUp(x.w, 4)) {
    OVRA_REPORT("[ERROR] U Y V Y rows of %u bytes in a pitch of %u.", x.w, rowPitch(x));
    return kZelNBadArgument;
  }
  // The kernels by resize mode: none for 0, nearest for 1 (other modes are refused above).
  static constexpr Kernel kByMode[2] = {nullptr, mf_ZelN_UYVYToI444_NearestResize_U8};
  Job job{{}, mf_ZelN_Neon_SplitYUV422Rows_U8, kByMode[kNearest]};
  RETURN_OVRA(prepare(op, x, y, x.w / 2, job));
  const uint64_t inImage = uint64_t{x.c} * x.h * rowPitch(x), outImage = uint64_t{y.c} * y.h * rowPitch(y);
  for (uint64_t b = 0; b < x.n; ++b) {
    job.args.source = dataOf<const uint8_t>(x) + b * inImage;
    job.args.destination = dataOf<uint8_t>(y) + b * outImage;
    runImage(job);
  }
  return kZelNOk;
}

// A forward that bears the engine's routine name reports, as every operator-level step does, under its
// own fixed tag.
#define OVRA_FORWARD_REPORT(...) report(hexTag(__FILE__, __func__).text, __LINE__, __VA_ARGS__)

uint32_t mf_ZelN_Crop_UYVYToI444_Resize_Quant_OpEnv_Neon_forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (!isType(*x, DType::kUint8)) {
    OVRA_FORWARD_REPORT(
        "[ERROR] Unsupported data type (%d) in mf_ZelN_Crop_UYVYToI444_Resize_Quant_OpEnv_Neon_forward\n",
        static_cast<int>(x->dataType));
    return kZelNBadArgument;
  }
  return mf_ZelN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon(op, *x, *y);
}
#undef OVRA_FORWARD_REPORT

constexpr const char* kNv21Driver = "mf_ZelN_Crop_NV21ToI444_Resize_Neon_Quant_Inferface";
// The driver's own lines go out under its fixed tag; only the channel-order pair and the crop warning
// carry its name.
constexpr HexTag kNv21DriverTag = hexTag(__FILE__, "mf_ZelN_Crop_NV21ToI444_Resize_Neon_Quant_Inferface");
#define OVRA_DRIVER_REPORT(...) report(kNv21DriverTag.text, __LINE__, __VA_ARGS__)

uint32_t mf_ZelN_Crop_NV21ToI444_Resize_Neon_Quant_Inferface(const OpView& op, const Tensor& x,
                                                             const Tensor& y) {
  const auto& L = op.params<CropI444Layer>();
  if (L.mode != kNearest) {
    OVRA_DRIVER_REPORT("[ERRO] Unsupported Resize Mode in Crop_NV21TOI444_Resize(U8_NEON).");
    return kZelNBadArgument;
  }
  const uint32_t inputs = op.inputCount();
  const Tensor* c1 = inputs == 2 ? op.input(1) : nullptr;
  uint32_t layout = x.layout;
  if (inputs == 2) {
    if (!pairedFrameLayout(x, *c1,
                           "[ERROR] The parameter is wrong inCrop_NV21ToI444_Resize_U8_Neon (B:%d %d, C:%d "
                           "%d, H:%d %d, W:%d %d).\n",
                           "[ERROR] Unsupported input's layout (%d, %d) in Crop_NV21ToI444_Resize_U8_Neon.\n",
                           layout))
      return kZelNBadArgument;
  } else if (inputs == 1) {
    if (!is(layout, Layout::kNv21) && !is(layout, Layout::kNv12)) {
      report(kNv21Driver, __LINE__, "[ERROR] Unsupported Channel Order in %s.", kNv21Driver);
      report(kNv21Driver, __LINE__, "[ERROR] %s.", kNv21Driver);
      return kZelNUnsupported;
    }
  } else {
    OVRA_DRIVER_REPORT("[ERROR] The number of inputs is wrong (%d) in Crop_NV21ToI444_Resize_U8_Neon.\n",
                       static_cast<int>(inputs));
    return kZelNBadArgument;
  }
  if (x.n < 1) return kZelNOk;
  // Rows hold whole chroma pairs.
  if (rowPitch(x) < roundUp(x.w, 2)) {
    OVRA_DRIVER_REPORT("[ERROR] Chroma pairs of rows of %u bytes in a pitch of %u.", x.w, rowPitch(x));
    return kZelNBadArgument;
  }
  const bool nv12 = is(layout, Layout::kNv12);
  Job job{
      {},
      nv12 ? mf_ZelN_Crop_NV12ToI444_Copy_U8_NEON : mf_ZelN_Crop_NV21ToI444_Copy_U8_NEON,
      nv12 ? mf_ZelN_Crop_NV12ToI444_Resize_Nearest_U8_NEON : mf_ZelN_Crop_NV21ToI444_Resize_Nearest_U8_NEON};
  RETURN_OVRA(prepare(op, x, y, x.w, job));
  // Each image's chroma rows follow its luma plane in one tensor, or fill the chroma tensor's image.
  const uint64_t P = rowPitch(x), lumaPlane = uint64_t{x.h} * P, lumaImage = uint64_t{x.c} * lumaPlane;
  const uint64_t chromaImage = c1 ? uint64_t{c1->c} * c1->h * P : lumaImage;
  const uint64_t chromaRows = (uint64_t{x.h} + 1) / 2 * P;
  const uint64_t need = c1 ? uint64_t{x.n} * chromaImage : (x.n - 1) * lumaImage + lumaPlane + chromaRows;
  if (cpuTensorBytes(c1 ? *c1 : x) < need || (c1 && (!isType(*c1, DType::kUint8) || !dataOf<void>(*c1)))) {
    OVRA_DRIVER_REPORT("[ERROR] The chroma of %u images of %ux%u does not fit its tensor.", x.n, x.h, x.w);
    return kZelNBadArgument;
  }
  const uint64_t outImage = uint64_t{y.c} * y.h * rowPitch(y);
  for (uint64_t b = 0; b < x.n; ++b) {
    const uint8_t* luma = dataOf<const uint8_t>(x) + b * lumaImage;
    // A crop that ends on the frame's last row or column is reported too; only the log depends on it.
    if (uint64_t{L.y} + L.h >= x.h || uint64_t{L.x} + L.w >= x.w) {
      report(kNv21Driver, __LINE__,
             "[WARNING] The parameters of cropping is not correct in Crop_NV21ToI444_Resize_Neon.");
      report(kNv21Driver, __LINE__, "Crop[X,Y,H,W]: %d, %d, %d, %d Out[H,W]: %d, %d\n", static_cast<int>(L.x),
             static_cast<int>(L.y), static_cast<int>(L.h), static_cast<int>(L.w), static_cast<int>(L.outH),
             static_cast<int>(L.outW));
    }
    job.args.source = luma;
    job.args.chroma = c1 ? dataOf<const uint8_t>(*c1) + b * chromaImage : luma + lumaPlane;
    job.args.destination = dataOf<uint8_t>(y) + b * outImage;
    runImage(job);
  }
  return kZelNOk;
}
#undef OVRA_DRIVER_REPORT

uint32_t Crop_NV21ToI444_Resize_Neon_forward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status] = operands(op);
  if (status != kZelNOk) return status;
  if (!isType(*x, DType::kUint8)) {
    OVRA_REPORT("[Error] Unsupported data type (%d) in crop_nv21toi444_resize\n",
                static_cast<int>(x->dataType));
    return kZelNUnsupported;
  }
  const uint32_t e = mf_ZelN_Crop_NV21ToI444_Resize_Neon_Quant_Inferface(op, *x, *y);
  if (e != kZelNOk) OVRA_REPORT("[Error] mf_ZelN_Crop_NV21ToI444_Resize_U8_NEON.");
  return e;
}

}  // namespace

uint32_t cropI444ResizeScratchBytes(const Net* net, uint32_t layer) {
  const OpView op(const_cast<Net*>(net), 0, layer);
  const Tensor* y = op.output();
  const auto& L = op.params<CropI444Layer>();
  if (y == nullptr || L.mode != kNearest || (L.h == L.outH && L.w == L.outW)) return 0;
  const uint64_t bytes = 2 * uint64_t{rowPitch(*y)} * sizeof(int32_t) + kScratchAlign;
  return scratchOrNone(bytes);
}

const OpEnvDef kCropUyvyToI444ResizeDef =
    cropOpEnvDef<kCpuCropUyvyToI444ResizeClass, kCropI444ResizeEnvSize, kModeWord,
                 mf_ZelN_Crop_UYVYToI444_Resize_Quant_OpEnv_Neon_forward>();
const OpEnvDef kCropNv21ToI444ResizeDef = cropOpEnvDef<kCpuCropNv21ToI444ResizeClass, kCropI444ResizeEnvSize,
                                                       kModeWord, Crop_NV21ToI444_Resize_Neon_forward>();

}  // namespace vorta::ovra::cpu
