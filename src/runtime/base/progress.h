#pragma once

#include <vorta/hdr.h>

#include "runtime/base/status.h"

namespace vorta {

/// Asks the host's progress callback whether to go on: 0 continues, any other value is the status to
/// stop with (6 means cancelled). A null callback always continues.
inline Status check_cancel(BRHDR_ProgressCallback cb, void* user) { return cb ? cb(0, 0, user) : kOk; }

}  // namespace vorta
