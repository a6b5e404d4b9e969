#pragma once

// The low frame's white balance under bright blue: a quarter-size blue-enhance mask of the fused low
// frame, and red and green pulled toward blue under it in the demosaiced low picture.

#include "engine/frame_set.h"
#include "image/mqv/dump.h"
#include "image/mqv/mat.h"
#include "image/mqv/stopwatch.h"
#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// The low frame's white-balance modes: off, always, or only where the scene has sky.
inline constexpr int kAwbLowOff = 0, kAwbLowAlways = 1, kAwbLowUnderSky = 2;

/// The quarter-size blue-enhance mask (8UC1) of the frame set's fused 15-bit low raw frame, converted
/// with the frame set's Bayer pattern, gains, black level 0 and colour matrix; empty when mode is 0.
/// The matrix is used unless its diagonal has a zero or is all ones. A mask made is a step of `sw`.
mqv::Mat get_lowEx_blue_enchance_mask(const mqv::Mat& low_raw, const FrameSetPlan& fs, int mode,
                                      mqv::StopWatch* sw = nullptr);

/// Runs for mode 1, or mode 2 when sky_flag is set: the mask resized to bgr_low (16UC3) and the pull
/// applied in place, on the GPU module when one is given. Other modes or an empty mask leave the
/// picture. The mask is dumped at the run's dump level. Its two steps go on `sw`, the caller's step
/// timer, when one is given. 0, or the GPU's error.
Status adjust_lowImg_awb(void* gpu, mqv::Mat& bgr_low, const mqv::Mat& mask, int mode, bool sky_flag,
                         const mqv::DumpTarget& dump = {}, mqv::StopWatch* sw = nullptr);

}  // namespace vorta
