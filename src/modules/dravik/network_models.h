#pragma once

// The blobs of the module's four networks, as the HTP wrapper loads them.

#include "runtime/platform/htp_model.h"

namespace vorta::dravik {

/// The blob of model 0 to 3.
const HtpModelBlob& networkBlob(int model);

}  // namespace vorta::dravik
