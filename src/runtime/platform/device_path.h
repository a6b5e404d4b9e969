#pragma once

#include <string>
#include <string_view>

namespace vorta::platform {

/// The path at which an absolute device path ("/data/...", "/sdcard/...") is opened: below
/// $VORTA_DEVICE_ROOT when that is set and not empty, else unchanged. Relative paths never move.
std::string devicePath(std::string_view path);

}  // namespace vorta::platform
