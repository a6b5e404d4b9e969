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

/// A PNG written under a temporary name beside its own and renamed into place by publish(): until then
/// a file of its name, if one is there, stays as it was, and a file never published leaves nothing.
class PngFile {
 public:
  explicit PngFile(std::filesystem::path file);
  PngFile(const PngFile&) = delete;
  PngFile& operator=(const PngFile&) = delete;
  ~PngFile();

  const std::filesystem::path& path() const { return file_; }

  /// Writes the picture's valid rectangle as an 8-bit RGB PNG, at zlib's fastest level: the pictures
  /// are for looking at, and the best level took twice as long as the shot. Stops between rows once
  /// `cancel` is set and answers false. Throws PngError.
  bool write(const YuvPicture& picture, const std::atomic<bool>& cancel);
  /// Renames the written file into place. Throws PngError.
  void publish();
  /// Removes the published file again.
  void withdraw();

 private:
  std::filesystem::path file_;
  std::filesystem::path temporary_;  // empty once removed or published
  bool published_ = false;
};

}  // namespace vorta::host
