#pragma once

// The quarter-size images of the bracket that alignment, the ghost masks and the previews work on,
// the linear-green maps of short exposures, and the homography offsets of each frame.

#include <vector>

#include "engine/frame_set.h"
#include "engine/records.h"
#include "image/mqv/dump.h"
#include "image/mqv/stopwatch.h"

namespace vorta {

/// The frame set's alignment images, into out, from the shaded 14-bit frames (hdr[fusion_num - 1] is
/// the reference): every under-exposed frame rendered at the reference's exposure, its gray
/// histogram-matched to the reference's; for three frames the extra entry renders frame 0 at the
/// middle frame's exposure, its gray matched to the middle frame's when `match_middle_frame` is set.
/// `lum_map_small` is the quarter-size luminance shading (empty: none). The frames and the grays are
/// dumped to `dump` at its level. Returns the stage's timer, for the steps its caller adds under the
/// stage's title.
mqv::StopWatch get_align_small_img(const std::vector<_tag_RAWImage>& hdr, const FrameSetPlan& fs,
                                   const mqv::Mat& lum_map_small, bool match_middle_frame,
                                   const mqv::DumpTarget& dump, AlignmentImages& out);

/// The linear-green maps, made only when frame 0's shutter is short, the bracket has two frames or
/// more and the camera mode's switches allow them; step "get_linear_g" of the stage's timer `sw`.
void get_linear_g(const std::vector<_tag_RAWImage>& hdr, FrameSetPlan& fs, mqv::StopWatch& sw);

/// The offset fields of every frame's homography (zero for the reference and unaligned frames), dumped
/// at the dump level.
void get_homo_offsets(FrameSetPlan& fs, const mqv::DumpTarget& dump);

}  // namespace vorta
