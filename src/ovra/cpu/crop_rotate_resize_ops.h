#pragma once

#include "ovra/cpu/op_frame.h"

// The rotated crop-and-resize operators on the CPU: a rectangle of the source at any angle and zoom,
// resampled to the output in one pass of 16.16 integer steps.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kCropRotateResizeEnvSize = 40;
extern const OpEnvDef kCropRotateResizeDef;
// From YUV frames to planar RGB or BGR, and from luma or RGB to gray.
extern const OpEnvDef kCropI420ToRgbRotateResizeDef;
extern const OpEnvDef kCropYv12ToRgbRotateResizeDef;
extern const OpEnvDef kCropRgbToGrayRotateResizeDef;
extern const OpEnvDef kCropNv21ToRgbRotateResizeDef;
extern const OpEnvDef kCropYuv422PToRgbRotateResizeDef;
extern const OpEnvDef kCropYuyvToRgbRotateResizeDef;
extern const OpEnvDef kCropYPlaneToGrayRotateResizeDef;
extern const OpEnvDef kCropYuyvToGrayRotateResizeDef;

}  // namespace vorta::ovra::cpu
