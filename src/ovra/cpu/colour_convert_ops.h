#pragma once

#include <cstdint>

#include "ovra/cpu/op_frame.h"

// The colour conversions on the CPU between YUV camera formats (4:2:2 planar, YUYV, I420, YV12, NV21)
// and planar RGB, and the full-range BT.601 arithmetic in Q16 that every YUV-reading image operator uses.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kColourConvertEnvSize = 36;

/// `mf_ZelN_YuvToRgb_Q16`: rgb[0..2] = R, G, B.
void mf_ZelN_YuvToRgb_Q16(uint8_t y, uint8_t u, uint8_t v, uint8_t rgb[3]);
/// `mf_ZelN_RgbToYuv_Q16`: yuv[0..2] = Y, U, V.
void mf_ZelN_RgbToYuv_Q16(uint8_t r, uint8_t g, uint8_t b, uint8_t yuv[3]);

extern const OpEnvDef kRgbToYv12Def;
extern const OpEnvDef kRgbToI420Def;
extern const OpEnvDef kRgbToYuv422PDef;
extern const OpEnvDef kI420ToRgbDef;
extern const OpEnvDef kYuv422PToRgbDef;
extern const OpEnvDef kYuyvToRgbDef;
extern const OpEnvDef kRgbToNv21Def;
extern const OpEnvDef kNv21ToRgbDef;
extern const OpEnvDef kYv12ToRgbDef;
extern const OpEnvDef kRgbToYuyvDef;

}  // namespace vorta::ovra::cpu
