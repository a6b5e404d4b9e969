#pragma once

// The engine's records of one RAW frame and of its lens-shading table.

#include <cstdint>

#include "stages/raw/bayer.h"

namespace vorta {

inline constexpr int kLensShadingCells = 1024;  ///< Gains per colour grid at most.
inline constexpr int kLensShadingDefaultWidth = 17;
inline constexpr int kLensShadingDefaultHeight = 13;
/// A first black level from this value up is read as already on the 14-bit scale, for all four.
inline constexpr int kBlack14Threshold = 961;

/// Four coarse gain grids, one per colour in the order R, Gr, Gb, B, row-major lsc_h x lsc_w.
struct _tag_ZEL_LenshadingTable {
  int64_t enable_lsc = 0;  ///< Nonzero: the table holds gains; zero: unity shading.
  int32_t lsc_w = kLensShadingDefaultWidth;
  int32_t lsc_h = kLensShadingDefaultHeight;
  float flscTable[4][kLensShadingCells] = {};
};

/// One frame of the burst. Per-colour values (black levels, white-balance gains) are kept by colour,
/// not by cell position: R, Gr, Gb, B and R, G, B.
struct _tag_RAWImage {
  uint16_t* data = nullptr;  ///< Samples; signed after the normalisations that keep values below black.
  int32_t i32Width = 0;
  int32_t i32Height = 0;
  int32_t step = 0;   ///< Bytes per row.
  int32_t depth = 0;  ///< Bits per sample: 10, 12, 14 or 16.
  int32_t bayer = ZBP_RGGB;
  float ev = 0;
  float sensorGain = 1;
  float ispGain = 1;
  float totalGain = 1;
  float adrcGain = 1;
  float fDarkBoostGain = 1;
  float shutter = 0;
  float fWbGains[3] = {1, 1, 1};  ///< R, G, B.
  float cct = 0;
  float ccm[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  /// R, Gr, Gb, B. A first value of 961 or more is read as already on the 14-bit scale.
  int32_t lBlackLevel[4] = {};
  int32_t lLuxIndex = 0;
  int32_t input_index = -1;  ///< the frame's position in the burst as the host gave it
  int32_t angle = 0;
  int32_t fd = -1;
  _tag_ZEL_LenshadingTable* lsc = nullptr;
};

}  // namespace vorta

#include <vorta/kovi.h>

namespace vorta {

/// One candidate of the burst's ordered frame list.
struct RAWImageSelect {
  _tag_RAWImage image;
  int32_t blur_offset = 0;  ///< Added to the blur ratio before ranking: 0 or 1.
  uint8_t exposure_matched = 0;
  float blurvalue = 0;  ///< The ranking key that frame selection writes.
  float adrc_gain = 1;
};

/// The engine's face list; both arrays belong to the caller.
struct faceInfo {
  int32_t lFaceNum = 0;
  __tag_rect* pFaceRects = nullptr;
  int32_t* i32FaceOrientation = nullptr;
};

}  // namespace vorta
