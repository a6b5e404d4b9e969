#pragma once

// The cancel check that every long stage makes between its steps.

#include <vorta/hdr.h>

#include "image/mqv/log.h"
#include "runtime/base/progress.h"

namespace vorta::mqv {

/// The host's answer to "go on?": 0 continues, anything else is the status to stop with. A cancel (6)
/// is logged as an information line.
inline Status check_cancel(BRHDR_ProgressCallback cb, void* user) {
  const Status r = progress_answer(cb, user);
  if (r == kCancelled) MQV_LOG("%s return error code=%d", "check_cancel", static_cast<int>(r));
  return r;
}

}  // namespace vorta::mqv
