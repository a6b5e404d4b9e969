#pragma once

// The ISO tuning: the gain- and brightness-dependent part of the run record, and the outer effect
// block of the parameters settled to the values the run uses.

#include <vector>

#include "engine/records.h"
#include "stages/effect_param.h"

namespace vorta {

/// The value of an outer effect word that asks for the tuned value.
inline constexpr int32_t kEffectAuto = -999;

/// Fills the tuned words of e from the camera mode's profile, lux (of the last frame), the run's
/// multi-frame mode and the total gain g of the last frame, and rewrites the outer block of p. frames
/// gives the shutters of its second and last records. Always 0.
int set_effect_param_by_iso(BRHDR_Param& p, effect_param& e, const CameraProfile& profile,
                            const std::vector<_tag_RAWImage>& frames, int lux, int sr_mode, float g);

}  // namespace vorta
