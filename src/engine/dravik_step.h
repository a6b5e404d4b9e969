#pragma once

// Multi-frame modes 0 and 1: Dravik's Bayer super-resolution over the 14-bit multi-frame frames (six
// EV 0 frames, or the reference alone), and the reference frame demosaiced into the planes.

#include "engine/multi_frame_step.h"

struct HX_DRAVIK_Param;

namespace vorta {

/// The network index for a run of n frames: [0] for one frame, else [1], [2] or [3] by the reference
/// frame's total gain against gains[1] and gains[2].
int32_t aitolq_model(const BRHDR_Param& param, const _tag_RAWImage& f0, int n);

/// Fills the scalar fields, the faces and the crop of a run of n frames from frame 0 and the shot.
void fill_aitolq_run(HX_DRAVIK_Param& mr, const BRHDR_Param& param, const _tag_RAWImage& f0, int n);

/// Runs Dravik on the job's frames. The module's init or run status when it fails (with a log line);
/// the result and the planes hold a picture only after 0.
Status burst_denoise_process_aitolq(MultiFrameJob& job);

}  // namespace vorta
