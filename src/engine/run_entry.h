#pragma once

// The run entry's choice of the multi-frame mode.

#include <vector>

#include "engine/records.h"

namespace vorta {

/// The automatic multi-frame mode of a burst (5 where no rule proposes another).
void choose_sr_mode(const std::vector<_tag_RAWImage>& frames, const BRHDR_Param* param, int* sr_mode);

/// The run's mode: the forced one, or 5 for camera modes that always take it, or the automatic
/// choice. Stored in the handle and in param.sr_mode; the handle's force_mode becomes 5 for those modes.
int choose_run_mode(BRHDR_Handle* handle, const std::vector<_tag_RAWImage>& frames, BRHDR_Param* param);

}  // namespace vorta
