#pragma once

#include <cstdint>

// Nearest-neighbour scaling of a packed U Y V Y crop into three full-resolution planes, and the
// plain split used when the crop is not scaled.

namespace vorta::ovra::cpu {

struct ZelN_YUV422CropArgs {
  uint32_t reserved;
  uint32_t srcHeight;  ///< rows of the source
  uint32_t srcWidth;   ///< bytes of pixel data per source row (two per pixel)
  int32_t srcStride;   ///< bytes between source rows
  uint32_t srcPlaneSize;
  uint32_t outRows;
  uint32_t outCols;
  int32_t outRowLength;    ///< bytes between output rows; also each half of the index table
  int32_t outPlaneStride;  ///< bytes from Y to U and from U to V
  const uint8_t* source;
  uint8_t* destination;  ///< first byte of the Y plane
  int32_t cropX, cropY;
  uint32_t cropHeight, cropWidth;
  uint32_t resizeMode;  ///< 1 nearest neighbour
  float yStep, xStep;   ///< crop height / output rows, crop width / output columns
  int32_t* indexTable;  ///< 2 x outRowLength entries, filled here
};

/// 16.16 fixed-point nearest neighbour: column i takes pixel min(cropX + (i * xs >> 16), last).
void mf_ZelN_UYVYToI444_NearestResize_U8(const ZelN_YUV422CropArgs* args);
/// The crop copied into the three planes, in groups of 8 pixels (a remainder below 8 is not written).
void mf_ZelN_Neon_SplitYUV422Rows_U8(const ZelN_YUV422CropArgs* args);

}  // namespace vorta::ovra::cpu
