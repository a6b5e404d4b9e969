#include "modules/kovi/colour_convert.h"

#include <algorithm>
#include <cstddef>

#include "modules/kovi/kovi_status.h"

namespace vorta {
namespace {

enum class ChromaOrder { kUV, kVU };

constexpr int32_t kMinSide = 2;

// The chroma terms carry the rounding: 16 is half of the 1/32 step.
struct ChromaTerms {
  int32_t b, g, r;
};

ChromaTerms chromaTerms(int32_t u, int32_t v) { return {16 + 57 * u, 16 - 11 * u - 23 * v, 16 + 45 * v}; }

uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Arithmetic shift: rounds toward minus infinity for negative sums.
void writePixel(uint8_t* out, int32_t y, const ChromaTerms& t) {
  out[0] = clampByte((32 * y + t.b) >> 5);
  out[1] = clampByte((32 * y + t.g) >> 5);
  out[2] = clampByte((32 * y + t.r) >> 5);
}

int32_t convertToBgr(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst, uint32_t sourceFormat, ChromaOrder order) {
  if (src == nullptr || dst == nullptr) return kKoviNullPointer;
  if (src->u32PixelArrayFormat != sourceFormat || dst->u32PixelArrayFormat != KOVI_PAF_BGR24)
    return kKoviBadSize;
  if (src->i32Width < kMinSide || dst->i32Height < kMinSide || dst->i32Width < kMinSide ||
      src->i32Height < kMinSide) {
    return kKoviBadSize;
  }
  // Only blocks that lie inside the source are read.
  const int32_t width = dst->i32Width & ~1;
  const int32_t height = dst->i32Height & ~1;
  if (src->i32Width < width || src->i32Height < height) return kKoviBadSize;
  if (src->ppu8Plane[0] == nullptr || src->ppu8Plane[1] == nullptr || dst->ppu8Plane[0] == nullptr) {
    return kKoviNullPointer;
  }
  const int uFirst = order == ChromaOrder::kUV ? 0 : 1;
  for (int32_t y = 0; y < height; y += 2) {
    const uint8_t* luma0 = src->ppu8Plane[0] + ptrdiff_t{y} * src->pi32Pitch[0];
    const uint8_t* luma1 = luma0 + src->pi32Pitch[0];
    const uint8_t* chroma = src->ppu8Plane[1] + ptrdiff_t{y / 2} * src->pi32Pitch[1];
    uint8_t* out0 = dst->ppu8Plane[0] + ptrdiff_t{y} * dst->pi32Pitch[0];
    uint8_t* out1 = out0 + dst->pi32Pitch[0];
    for (int32_t x = 0; x < width; x += 2) {
      const ChromaTerms t = chromaTerms(chroma[x + uFirst] - 128, chroma[x + 1 - uFirst] - 128);
      writePixel(out0 + 3 * x, luma0[x], t);
      writePixel(out0 + 3 * x + 3, luma0[x + 1], t);
      writePixel(out1 + 3 * x, luma1[x], t);
      writePixel(out1 + 3 * x + 3, luma1[x + 1], t);
    }
  }
  return kKoviOk;
}

}  // namespace

Status KoviNV12ToBGR(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst) {
  return convertToBgr(src, dst, KOVI_PAF_NV12, ChromaOrder::kUV);
}

Status KoviNV21ToBGR(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst) {
  return convertToBgr(src, dst, KOVI_PAF_NV21, ChromaOrder::kVU);
}

Status SwapRedBlue24(const uint8_t* src, uint8_t* dst, int64_t width, int64_t height) {
  if (src == nullptr || dst == nullptr) return kKoviNullPointer;
  if (width < 1 || height < 1) return kKoviBadSize;
  const int64_t count = width * height;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t first = src[3 * i], second = src[3 * i + 1], third = src[3 * i + 2];
    dst[3 * i] = third;
    dst[3 * i + 1] = second;
    dst[3 * i + 2] = first;
  }
  return kKoviOk;
}

}  // namespace vorta
