#pragma once

// What a host frame is: the RAW pixel-array codes, their depth and pattern, the default black level
// of each depth, and the height rule that every frame and output image obeys.

#include <vorta/kovi.h>

#include <cstdint>

namespace vorta::api {

/// One family of RAW codes: four consecutive codes, one per Bayer pattern.
struct RawFamily {
  uint32_t first_code;
  int32_t depth;
  int32_t default_black;  ///< Taken for a black level of 0 in pure-RAW input; 0 means none.
};

inline constexpr RawFamily kRawFamilies[] = {
    {KOVI_PAF_RAW10, 10, 64},
    {KOVI_PAF_RAW12, 12, 256},
    {KOVI_PAF_RAW16, 16, 0},
    {KOVI_PAF_RAW14, 14, 1024},
};

/// The family of a RAW code, or null for any other format.
inline const RawFamily* rawFamily(uint32_t format) {
  for (const RawFamily& family : kRawFamilies) {
    if (format - family.first_code < 4u) return &family;
  }
  return nullptr;
}

inline bool isRawFormat(uint32_t format) { return rawFamily(format) != nullptr; }

/// Decodes a RAW code into its bit depth and Bayer pattern; any other code leaves both unchanged.
inline void RawFormatToDepthBayer(uint32_t format, uint16_t* depth, uint32_t* pattern) {
  if (const RawFamily* family = rawFamily(format)) {
    *depth = static_cast<uint16_t>(family->depth);
    *pattern = format - family->first_code;
  }
}

/// The default black level of a RAW code's depth (0 for 16 bit and for codes that are not RAW).
inline int32_t defaultBlackLevel(uint32_t format) {
  const RawFamily* family = rawFamily(format);
  return family ? family->default_black : 0;
}

/// The rows the library works on: 8 fewer when the pixel count is a multiple of 2048 and the width
/// is not a multiple of 64 (4080 x 3072 gives 3064), else the height.
inline int32_t frameRows(int32_t width, int32_t height) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  return pixels % 2048 == 0 && width % 64 != 0 ? height - 8 : height;
}

}  // namespace vorta::api
