#pragma once

// The raw-info text dump: everything the host said about the burst, written at the start of a shot
// when the dump property holds the access value, so that a field log can be replayed.

#include <vorta/hdr.h>

#include <string>

#include "runtime/base/status.h"

namespace vorta::api {

struct VortaHdrHandle;

/// The value that "persist.vendor.morvane.vortahdr.dumprawinfo" must hold exactly.
std::string rawInfoDumpKey();

/// Writes the dump of the handle's frames (nothing unless the switch is on; a file that cannot be
/// created is skipped). kInvalidArgument without a handle or its input-info record.
Status SaveRawInfo(const VortaHdrHandle* handle, const ZEL_HDR_FACEINFO* faces, int32_t sceneMode);

}  // namespace vorta::api
