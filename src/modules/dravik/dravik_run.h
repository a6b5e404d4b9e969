#pragma once

// One run of the module over a checked record: preparation, luminance, reference choice, alignment,
// the block pipeline and the colour finish of every block.

#include "modules/dravik/frame_stages.h"
#include "modules/dravik/hx_dravik.h"
#include "modules/dravik/network.h"
#include "modules/dravik/raw_format.h"

namespace vorta::dravik {

/// Runs `mr` (already checked) with its network and frame stages. Writes the output, and the
/// reference used into `mr.idxref`. `mr.impl` holds the run state while the run runs and is null after.
Status runDravik(HX_DRAVIK_Param& mr, const RawFormat& format, const Network& network, FrameStages& stages);

}  // namespace vorta::dravik
