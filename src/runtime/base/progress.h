#pragma once

#include <vorta/hdr.h>

#include "runtime/base/status.h"

namespace vorta {

/// Asks the host's progress callback whether to go on: 0 continues, any other value is the status to
/// stop with (6 means cancelled). A null callback always continues. A value that does not fit a status
/// stops the run as cancelled rather than being cut to 0. Stages ask through `mqv::check_cancel`,
/// which also logs a cancel.
inline Status progress_answer(BRHDR_ProgressCallback cb, void* user) {
  if (!cb) return kOk;
  const long answer = cb(0, 0, user);
  const Status status = static_cast<Status>(answer);
  return status == answer ? status : kCancelled;
}

}  // namespace vorta
