#pragma once

// The frame stages of the module's runs, on the process's OpenCL device. The module has no CPU form
// of its own, so it takes any device, a CPU-type one too, when there is no GPU.

#include <memory>

#include "modules/dravik/frame_stages.h"

namespace vorta::dravik {

/// Starts the module's OpenCL runtime and builds its kernels; the start's status on failure (no
/// library, no platform, no device, or VORTA_OPENCL=off).
Status makeGpuStages(std::unique_ptr<FrameStages>* out);

}  // namespace vorta::dravik
