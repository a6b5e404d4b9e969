#pragma once

#include <cstdint>

// The kernels of the crop-and-resize layers that write three full-resolution planes Y, U and V
// without colour conversion: nearest-neighbour scaling in 16.16 steps, and the plain copy used when
// the crop is not scaled. Each chroma value serves both pixels of its pair. Only the output's real
// columns are written.

namespace vorta::ovra::cpu {

struct ZelN_YUV422CropArgs {
  uint32_t reserved;
  uint32_t srcHeight;  ///< rows of the source
  uint32_t srcWidth;   ///< bytes of luma data per source row (two per pixel in packed rows)
  int32_t srcStride;   ///< bytes between source rows, luma and chroma alike
  uint32_t srcPlaneSize;
  uint32_t outRows;
  uint32_t outCols;
  int32_t outRowLength;    ///< bytes between output rows; also each half of the index table
  int32_t outPlaneStride;  ///< bytes from Y to U and from U to V
  const uint8_t* source;
  uint8_t* destination;  ///< first byte of the Y plane
  int32_t cropX, cropY;
  uint32_t cropHeight, cropWidth;
  uint32_t resizeMode;              ///< 1 nearest neighbour
  float yStep, xStep;               ///< crop height / output rows, crop width / output columns
  int32_t* indexTable;              ///< 2 x outRowLength entries, filled by the nearest kernels
  const uint8_t* chroma = nullptr;  ///< semi-planar sources: the first chroma row
};

/// Packed U Y V Y rows. Nearest: column i takes pixel min(cropX + (i * xs >> 16), last).
void mf_ZelN_Crop_UYVYToI444_Resize_Nearest_U8_NEON(const ZelN_YUV422CropArgs* args);
/// The same kernel under the name of the U Y V Y operator's resize-mode table.
inline constexpr void (*mf_ZelN_UYVYToI444_NearestResize_U8)(const ZelN_YUV422CropArgs*) =
    mf_ZelN_Crop_UYVYToI444_Resize_Nearest_U8_NEON;
void mf_ZelN_Neon_SplitYUV422Rows_U8(const ZelN_YUV422CropArgs* args);
/// A luma plane and rows of chroma pairs, V first (NV21) or U first (NV12), a chroma row to each pair
/// of luma rows.
void mf_ZelN_Crop_NV21ToI444_Resize_Nearest_U8_NEON(const ZelN_YUV422CropArgs* args);
void mf_ZelN_Crop_NV12ToI444_Resize_Nearest_U8_NEON(const ZelN_YUV422CropArgs* args);
void mf_ZelN_Crop_NV21ToI444_Copy_U8_NEON(const ZelN_YUV422CropArgs* args);
void mf_ZelN_Crop_NV12ToI444_Copy_U8_NEON(const ZelN_YUV422CropArgs* args);

}  // namespace vorta::ovra::cpu
