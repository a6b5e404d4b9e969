#pragma once

#include "ovra/cpu/op_frame.h"

// The crop-and-resize layers that read camera frames (4:2:0 as I420, YV12 and NV21 or NV12; 4:2:2 as
// YUYV and YUV422P) and write planar RGB: luma and chroma sampled bilinearly or by nearest neighbour,
// then converted.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kCropYuvResizeEnvSize = 40;
extern const OpEnvDef kCropYv12ToRgbResizeDef;
extern const OpEnvDef kCropI420ToRgbResizeDef;
extern const OpEnvDef kCropNv21ToRgbResizeDef;
extern const OpEnvDef kCropYuv422PToRgbResizeDef;
extern const OpEnvDef kCropYuyvToRgbResizeDef;

/// The bilinear coefficient tables of the output's columns and rows.
uint32_t cropYuvResizeScratchBytes(const Net* net, uint32_t layer);

}  // namespace vorta::ovra::cpu
