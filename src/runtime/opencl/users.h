#pragma once

// The profiles of the library's OpenCL users.

#include "runtime/opencl/user.h"

namespace vorta::cl {

/// The HDR pipeline's GPU stages.
extern const ClUser kHdrUser;
/// The multi-frame engine's GPU layer, shared with the multi-frame super-resolution glue.
extern const ClUser kPlevUser;
/// Bayer super-resolution.
extern const ClUser kDravikUser;
/// The inference engine (and the denoise stage that borrows its queue).
extern const ClUser kOvraUser;

}  // namespace vorta::cl
