// One shot as a camera HAL hands it to the library: the burst's records with the planes they point
// at, and the two pictures that come back.
#pragma once

#include <vorta/hdr.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorta::host {

/// A burst in the public records, owning every plane and array that the records point at.
struct HostBurst {
  int32_t camera_mode = 1516;
  int32_t input_mode = 0;
  int32_t camera_state = ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t format = KOVI_PAF_RAW10;
  std::vector<float> evs;
  std::vector<std::vector<uint16_t>> planes;  ///< one per frame, packed rows of width samples
  std::vector<ZEL_HDR_RAWINFO> raw_info;
  std::vector<float> ccm;  ///< 9 values, or empty for none
  std::vector<__tag_rect> face_rects;
  int32_t face_orientation = ZEL_VORTA_HDR_FACE_ORIENT_0;

  int frameCount() const { return static_cast<int>(planes.size()); }
  /// The record that adds frame i: the frame in slot 0, its index and the burst's size.
  ZEL_HDR_INPUTINFO frameInput(int i);
};

/// A 10-bit YUV 4:2:0 picture as the library writes it: luma, then interleaved U, V at half height.
struct YuvPicture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> y;
  std::vector<uint16_t> uv;
  __tag_rect valid{};  ///< the part of the picture that the library vouches for
};

/// A call of the library that did not answer 0.
struct LibraryError : std::runtime_error {
  LibraryError(const std::string& call, int64_t status);
  /// With the reason that the host knows, in place of the status's name.
  LibraryError(const std::string& call, int64_t status, const std::string& reason);
  int64_t status;
};

/// What a shot gives: the HDR picture, one frame developed alone, and the reference frame.
struct ShotResult {
  YuvPicture hdr;
  YuvPicture single;
  int32_t reference = -1;
};

/// Runs the whole call order on one handle: Init, PreProcess, the reference query, the single-frame
/// correction of the last frame, AddOneInputInfo for each frame, Process, PostProcess and Uninit.
/// The progress callback answers "cancelled" once `cancel` is set. `logLevel` is Init's: 0 quiet, 1
/// the API's lines. Throws LibraryError.
ShotResult runShot(HostBurst& burst, const std::atomic<bool>& cancel, int32_t logLevel);

/// The name of a status, for messages.
const char* statusName(int64_t status);

}  // namespace vorta::host
