#pragma once

// Multi-frame modes 4 and 5: the Plev engine over the 14-bit multi-frame frames, and the colour
// match of its result to the merely fused image.

#include "engine/multi_frame_step.h"
#include "modules/plev/plev.h"

namespace vorta {

/// Runs Plev on the job's frames (one in mode 4's single-frame form, else up to six). The module's
/// init or run status when it fails; the result holds a picture only after 0.
Status burst_denoise_process_tolqclm_streamline(MultiFrameJob& job);

/// Fills the module's run record from the job's first n frames, its table and its parameters: the
/// record's gains and exposure from frame 0, one frame record per frame, the input and output images
/// and the callback. A frame whose format has no image record answers kInvalidArgument.
Status fill_run(PLEV_Param& mr, MultiFrameJob& job, int n);

/// Matches the mean of each channel of result to reference (both 16SC3 of one size), in double; a
/// channel whose mean is 0 is left as it is, and every sample stays within 0 .. 2^bits - 1.
void tolqclm_streamline_postprocess(mqv::Mat& result, const mqv::Mat& reference, int bits);

}  // namespace vorta
