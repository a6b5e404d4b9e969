// The pictures as PNG files: the library's 10-bit full-range BT.601 YUV turned into 8-bit sRGB.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "host_shot.h"

namespace vorta::host {

struct PngError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Writes the picture's valid rectangle as an 8-bit RGB PNG. Throws PngError.
void writePng(const YuvPicture& picture, const std::filesystem::path& file);

}  // namespace vorta::host
