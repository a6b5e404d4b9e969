#pragma once

// The set-up that the Plev and Tolq roads share: the first frame's levels and gains as the
// modules take them, the frame and output records with their FastRPC descriptors, and the
// region of interest that both keep inside the frame afterwards.

#include <vorta/kovi.h>

#include <cstdint>
#include <vector>

#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

struct ModuleFrameSetup {
  int32_t black_level = 0;
  float wb_bgr[3] = {1, 1, 1};  ///< the first frame's white-balance gains, B first
  float sensor_gain = 1;        ///< scaled for the input modes whose sensor gain arrives 8 times over
  float isp_gain = 1;
  KoviOFFSCREEN output{};  ///< the multi-frame output record over result
};

/// The first frame's levels and gains, and the output record over result (16SC3, the frames' size).
ModuleFrameSetup module_frame_setup(const _tag_RAWImage& first, int input_mode, const mqv::Mat& result);

/// The records of the first n frames and their descriptors (0 for none); the descriptor after the
/// last frame is the result buffer's, result_fd (0 for none). Fails with the first frame whose record
/// cannot be formed.
Status module_frame_records(const std::vector<_tag_RAWImage>& frames, int n, KoviOFFSCREEN* records,
                            int32_t* rpc_fd, int32_t result_fd);

/// Keeps the region of interest (left, top, right, bottom) at least 4 pixels inside the frame.
void keep_roi_inside(int32_t* roi, int width, int height);

}  // namespace vorta
