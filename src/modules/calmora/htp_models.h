#pragma once

// Calmora's HTP networks, by model id: the blobs that the wrapper loads.

#include <cstdint>

#include "runtime/platform/htp_model.h"

namespace vorta {

inline constexpr uint32_t kCalmoraBayerModel = 3833;
inline constexpr uint32_t kCalmoraRgbStrongModel = 3831;
inline constexpr uint32_t kCalmoraRgbLightModel = 3832;

/// The tile of each network, in cells (Bayer) or pixels (RGB).
inline constexpr uint32_t kCalmoraTile = 512;

/// The blob of a model id, or null for an id without an HTP network.
const HtpModelBlob* calmoraHtpBlob(uint32_t modelId);

}  // namespace vorta
