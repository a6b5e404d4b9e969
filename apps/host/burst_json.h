// Reads a burst described as burst.json with one RAW file per frame (the layout that vorta-simulate
// writes): the shot's sizes and format, its colour matrix and faces, and per frame its plane's file,
// EV and raw info.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "host_shot.h"

namespace vorta::host {

/// A burst description or a frame file that cannot be used; the message says which and why.
struct BurstFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Frame files are found relative to the description's folder. Throws BurstFileError.
HostBurst readBurst(const std::filesystem::path& json);

}  // namespace vorta::host
