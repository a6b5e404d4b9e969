#include "ovra/cpu/crop_op.h"

#include <algorithm>
#include <cstring>

#include "ovra/cpu/io_layouts.h"

namespace vorta::ovra::cpu {
namespace {

struct CropLayer {
  LayerHead head;
  int32_t x0, y0;
  int32_t height, width;  ///< the requested window; the output holds at most the input's extent
};

// One plane of a tensor: its first element and its row pitch, in elements.
template <class T>
struct Plane {
  T* data;
  uint64_t pitch;
};

// Rows y0.. and columns x0.. of `in` into the whole of `out`; rows and columns past the input repeat
// its last row and column.
template <class T>
void cropPlane(Plane<const T> in, uint64_t inH, uint64_t inW, Plane<T> out, uint64_t outH, uint64_t outW,
               uint64_t x0, uint64_t y0) {
  const uint64_t copied = x0 >= inW ? 0 : std::min(outW, inW - x0);
  for (uint64_t y = 0; y < outH; ++y) {
    const T* src = in.data + std::min(y0 + y, inH - 1) * in.pitch;
    T* dst = out.data + y * out.pitch;
    if (copied) std::memcpy(dst, src + x0, copied * sizeof(T));
    std::fill(dst + copied, dst + outW, src[inW - 1]);
  }
}

template <class T>
uint32_t cropItems(const CropLayer& L, const Tensor& x, const Tensor& y, bool semiPlanar) {
  const bool isFloat = isType(x, DType::kFloat32);
  const uint64_t inPitch = isFloat ? x.w : rowPitch(x), outPitch = isFloat ? y.w : rowPitch(y);
  const uint64_t inPlane = isFloat ? floatPlane(x) : x.h * inPitch,
                 outPlane = isFloat ? floatPlane(y) : y.h * outPitch;
  const uint64_t x0 = static_cast<uint64_t>(std::max(L.x0, 0)), y0 = static_cast<uint64_t>(std::max(L.y0, 0));
  // A semi-planar image is one luma plane and a chroma plane of half its rows one plane further.
  const uint64_t planes = semiPlanar ? 1 : y.c, inItem = (semiPlanar ? 2 : x.c) * inPlane;
  const uint64_t outItem = (semiPlanar ? 2 : y.c) * outPlane;
  for (uint64_t n = 0; n < y.n; ++n) {
    const T* in = dataOf<const T>(x) + n * inItem;
    T* out = dataOf<T>(y) + n * outItem;
    for (uint64_t k = 0; k < planes; ++k)
      cropPlane<T>({in + k * inPlane, inPitch}, x.h, x.w, {out + k * outPlane, outPitch}, y.h, y.w, x0, y0);
    if (!semiPlanar) continue;
    const uint64_t xe = x0 & ~uint64_t{1};
    const uint64_t right = std::min<uint64_t>(x0 + static_cast<uint64_t>(L.width), x.w);
    const uint64_t count = right > xe ? (right - xe) & ~uint64_t{1} : 0;
    const uint64_t first = y0 / 2, end = std::min<uint64_t>(y0 + static_cast<uint64_t>(L.height), x.h) / 2;
    for (uint64_t r = first; r < end && count > 0; ++r)
      std::memcpy(out + outPlane + (r - first) * outPitch, in + inPlane + r * inPitch + xe,
                  count * sizeof(T));
  }
  return kZelNOk;
}

uint32_t cropForward(Net* net, uint32_t env, uint32_t layer) {
  const OpView op(net, env, layer);
  const auto [x, y, status, isFloat] =
      OVRA_FLOAT_OR_BYTES_OPERANDS_AS(op, kZelNUnsupported, "Error: Unsupported data element type in Crop.");
  if (status != kZelNOk) return status;
  const char* kernel = isFloat ? "[ERROR] mf_ZelN_Crop_Neon_FL" : "[ERROR] mf_ZelN_Crop_Neon_U8";
  const char* forward =
      isFloat ? "[ERROR] mf_ZelN_Crop_Quant_OpEnv_FL_Neon" : "[ERROR] mf_ZelN_Crop_Quant_OpEnv_U8_Neon";
  const bool semiPlanar = is(x->layout, Layout::kNv21) || is(x->layout, Layout::kNv12);
  if (!semiPlanar && !is(x->layout, Layout::kPlanar)) {
    OVRA_REPORT("[ERROR] The input data layout in crop.");
    OVRA_REPORT("%s", kernel);
    OVRA_REPORT("%s", forward);
    return kZelNBadArgument;
  }
  const auto& L = op.params<CropLayer>();
  if (semiPlanar && (L.height % 2 != 0 || L.width % 2 != 0)) {
    OVRA_REPORT("[ERROR] The height and width of the cropped image should be even in crop");
    OVRA_REPORT("%s", kernel);
    OVRA_REPORT("%s", forward);
    return kZelNBadArgument;
  }
  if (y->n < 1) return kZelNOk;
  // The window holds at most the input's rows and columns, and the chroma rows of a semi-planar
  // window at most half the output's. The input's layout alone picks the form: the output of a
  // built net's Crop keeps the plain layout its shape rule gives it.
  const bool fits = y->dataType == x->dataType && y->n <= x->n && y->c <= x->c && x->h >= 1 && x->w >= 1 &&
                    y->h <= x->h && y->w <= x->w && L.height >= 0 && L.width >= 0 &&
                    (!semiPlanar || (uint64_t{y->h} * 2 >= std::min<uint64_t>(L.height, x->h) &&
                                     y->w >= std::min<uint64_t>(L.width, x->w))) &&
                    dataOf<void>(*x) && dataOf<void>(*y);
  if (!fits) {
    OVRA_REPORT("[ERROR] Crop of %ux%ux%u into %ux%ux%u.", x->c, x->h, x->w, y->c, y->h, y->w);
    OVRA_REPORT("%s", forward);
    return kZelNBadArgument;
  }
  return isFloat ? cropItems<float>(L, *x, *y, semiPlanar) : cropItems<uint8_t>(L, *x, *y, semiPlanar);
}

}  // namespace

const OpEnvDef kCropDef = plainOpEnvDef<kCpuCropClass, kCropEnvSize, cropForward>();

}  // namespace vorta::ovra::cpu
