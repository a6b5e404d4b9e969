// The pictures as PNG files: the library's 10-bit full-range BT.601 YUV turned into 8-bit sRGB.
#pragma once

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "host_shot.h"

namespace vorta::host {

struct PngError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Writes the picture's valid rectangle as an 8-bit RGB PNG, at zlib's fastest level: the pictures are
/// for looking at, and the best level took twice as long as the shot. Stops between rows once `cancel`
/// is set and answers false, leaving the file unfinished. Throws PngError.
bool writePng(const YuvPicture& picture, const std::filesystem::path& file, const std::atomic<bool>& cancel);

}  // namespace vorta::host
