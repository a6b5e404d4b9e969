/*
 * Drives one burst through the library's call order and collects two pictures and the index of the
 * reference frame. The HostBurst owns the samples, while frameInput and burstInput only build
 * records that point into it, so its planes must not be resized while a shot runs. From Init to
 * Process, a status other than OK becomes a LibraryError, and OpenHandle releases the library as
 * the exception leaves runShot. Cancelling takes another path: progress, handed to Process, reads
 * the caller's atomic flag.
 */
#include "host_shot.h"

#include <type_traits>

namespace vorta::host {
namespace {

// RAW input and P010 output both use 16-bit samples, so a packed row of either takes 2 * width
// bytes.
constexpr int kSampleBytes = 2;

/// The user record of a shot: the library's part first, so that the callback finds the rest from the
/// pointer it is given.
struct ShotUser {
  // Must stay the first member: Process is given &user.library, and progress casts that address
  // back to ShotUser.
  VortaHdrUserData library{};
  const std::atomic<bool>* cancel = nullptr;
};
// The cast in progress needs the first member to share the address of the whole struct, which
// standard layout guarantees. Adding a virtual function, for one, would stop the build here.
static_assert(std::is_standard_layout_v<ShotUser>);

// cancel is dereferenced without a test, so it must be set before this callback is handed out.
long progress(long, long, void* user) {
  const auto* shot = reinterpret_cast<const ShotUser*>(user);
  return shot->cancel->load() ? ZEL_VORTA_HDR_ERR_CANCELLED : ZEL_VORTA_HDR_OK;
}

// Anything but OK ends the shot, including ZEL_VORTA_HDR_BYPASS and
// ZEL_VORTA_HDR_ERR_NOTHING_TO_DO.
void check(const char* call, int64_t status) {
  if (status != ZEL_VORTA_HDR_OK) throw LibraryError(call, status);
}

/// An output image of the burst's size over the picture's planes.
KoviOFFSCREEN outputImage(YuvPicture& picture, int32_t width, int32_t height) {
  picture.width = width;
  picture.height = height;
  picture.y.assign(static_cast<size_t>(width) * height, 0);
  // Half as many rows, each as long as a luma row because U and V alternate: 768 x 576 gives
  // 442368 luma and 221184 chroma samples.
  picture.uv.assign(static_cast<size_t>(width) * (height / 2), 0);
  // Starts as the whole picture. Process gets a pointer to the HDR picture's rectangle, while the
  // single picture keeps this value.
  picture.valid = {0, 0, width, height};
  KoviOFFSCREEN image{};
  image.u32PixelArrayFormat = KOVI_PAF_P010;
  image.i32Width = width;
  image.i32Height = height;
  // The record borrows the vectors' buffers, so the picture must not be resized before the library
  // has written it.
  image.ppu8Plane[0] = reinterpret_cast<uint8_t*>(picture.y.data());
  image.ppu8Plane[1] = reinterpret_cast<uint8_t*>(picture.uv.data());
  image.pi32Pitch[0] = image.pi32Pitch[1] = kSampleBytes * width;
  return image;
}

/// Releases the handle on every exit: PostProcess, then Uninit.
struct OpenHandle {
  void* handle = nullptr;
  OpenHandle() = default;
  // A copy would release the same handle a second time.
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  ~OpenHandle() {
    // Still null if Init never set it, and then there is nothing to release. Once it is set, it is
    // released even if Init itself reported a failure.
    if (!handle) return;
    ZEL_Vorta_HDR_PostProcess(handle);
    ZEL_Vorta_HDR_Uninit(&handle);
  }
};

/// The whole burst in one record, as the reference query takes it.
ZEL_HDR_INPUTINFO burstInput(HostBurst& burst) {
  ZEL_HDR_INPUTINFO info{};
  info.i32CameraState = burst.camera_state;
  info.i32ImgNum = burst.frameCount();
  // Frame i moves from slot 0 of its own record to slot i of the shared one, so the burst must not
  // have more frames than the record has slots. readBurst refuses more than
  // ZEL_VORTA_HDR_MAX_FRAMES.
  for (int i = 0; i < burst.frameCount(); ++i) info.InputImages[i] = burst.frameInput(i).InputImages[0];
  for (int i = 0; i < burst.frameCount(); ++i) info.InputImagesEV[i] = burst.evs[i];
  return info;
}

}  // namespace

// i must be a valid index into both planes and evs. The image and its EV go into slot 0 whatever i
// is, and nCurIndex tells which frame it is.
ZEL_HDR_INPUTINFO HostBurst::frameInput(int i) {
  ZEL_HDR_INPUTINFO info{};
  info.i32CameraState = camera_state;
  info.nCurIndex = i;
  info.i32ImgNum = frameCount();
  KoviOFFSCREEN& image = info.InputImages[0];
  image.u32PixelArrayFormat = format;
  image.i32Width = width;
  image.i32Height = height;
  image.ppu8Plane[0] = reinterpret_cast<uint8_t*>(planes[i].data());
  // The pitch follows from the width because the planes are packed: 1536 bytes for a width of 768.
  image.pi32Pitch[0] = kSampleBytes * width;
  info.InputImagesEV[0] = evs[i];
  return info;
}

LibraryError::LibraryError(const std::string& call, int64_t status)
    : LibraryError(call, status, statusName(status)) {}

LibraryError::LibraryError(const std::string& call, int64_t status, const std::string& reason)
    : std::runtime_error(call + " answered " + std::to_string(status) + " (" + reason + ")"),
      status(status) {}

const char* statusName(int64_t status) {
  switch (status) {
    case ZEL_VORTA_HDR_OK: return "success";
    case ZEL_VORTA_HDR_ERR_NOTHING_TO_DO: return "nothing to do";
    case ZEL_VORTA_HDR_ERR_INVALID_PARAM: return "invalid input, see the log line above";
    case ZEL_VORTA_HDR_ERR_NO_MEMORY: return "out of memory";
    case ZEL_VORTA_HDR_ERR_BAD_STATE: return "calling order";
    case ZEL_VORTA_HDR_ERR_CANCELLED: return "cancelled";
    case ZEL_VORTA_HDR_ERR_REFERENCE_DROPPED: return "reference frame dropped";
    case ZEL_VORTA_HDR_ERR_TASK_REFUSED: return "DSP release refused";
    case ZEL_VORTA_HDR_BYPASS: return "bypass mode";
    case ZEL_VORTA_HDR_ERR_TOO_FEW_FRAMES: return "too few frames";
    default: return "status of an engine stage";
  }
}

ShotResult runShot(HostBurst& burst, const std::atomic<bool>& cancel, int32_t logLevel) {
  ShotResult result;
  // Declared ahead of the first library call, so that a throw from any check below still releases
  // the handle.
  OpenHandle open;
  const int64_t init =
      ZEL_Vorta_HDR_Init(&open.handle, burst.camera_mode, burst.width, burst.height, nullptr, logLevel);
  // Init answers 5 when it mapped no work buffer, which only a camera mode below 1 leaves unmapped.
  if (init == ZEL_VORTA_HDR_ERR_BAD_STATE && burst.camera_mode < 1) {
    throw LibraryError("ZEL_Vorta_HDR_Init", init,
                       "camera mode " + std::to_string(burst.camera_mode) +
                           " maps no work buffer: a camera mode is 1 or more, 1516 is the library's own");
  }
  check("ZEL_Vorta_HDR_Init", init);
  check("ZEL_Vorta_HDR_PreProcess", ZEL_Vorta_HDR_PreProcess(open.handle));

  ZEL_HDR_FACEINFO faces{burst.face_rects.data(), static_cast<int32_t>(burst.face_rects.size()),
                         burst.face_orientation};
  const ZEL_HDR_INPUTINFO all = burstInput(burst);
  int32_t deleted = 0;
  // This has to come before Process, which takes the reference index that is written here.
  check("ZEL_Vorta_HDR_GetBaseFrameIndex",
        ZEL_Vorta_HDR_GetBaseFrameIndex(&all, burst.raw_info.data(), &faces, 0, burst.input_mode,
                                        &result.reference, 0, burst.camera_mode, burst.camera_state, &deleted,
                                        nullptr));

  VortaHdrCameraInfo camera{};
  camera.pCCM = burst.ccm.empty() ? nullptr : burst.ccm.data();

  // The single frame first: the burst's planes serve the shot as scratch. It develops a copy of the
  // last frame, which the correction overwrites in turn.
  const int last = burst.frameCount() - 1;
  std::vector<uint16_t> single = burst.planes[last];
  ZEL_HDR_INPUTINFO singleInput = burst.frameInput(last);
  // Slot 0 is redirected from the burst's plane to the copy, so that AddOneInputInfo later gets
  // the last frame unaltered.
  singleInput.InputImages[0].ppu8Plane[0] = reinterpret_cast<uint8_t*>(single.data());
  ZEL_HDR_INPUTINFO singleOutput{};
  singleOutput.i32ImgNum = 1;
  singleOutput.InputImages[0] = outputImage(result.single, burst.width, burst.height);
  check("ZEL_Vorta_HDR_CorrectImage",
        ZEL_Vorta_HDR_CorrectImage(open.handle, &burst.raw_info[last], &camera, &singleInput, &singleOutput));

  for (int i = 0; i < burst.frameCount(); ++i) {
    const ZEL_HDR_INPUTINFO frame = burst.frameInput(i);
    check("ZEL_Vorta_HDR_AddOneInputInfo",
          ZEL_Vorta_HDR_AddOneInputInfo(open.handle, &burst.raw_info[i], &frame));
  }
  ZEL_HDR_INPUTINFO output{};
  output.i32ImgNum = 1;
  output.InputImages[0] = outputImage(result.hdr, burst.width, burst.height);
  ShotUser user;
  user.cancel = &cancel;
  check("ZEL_Vorta_HDR_Process",
        ZEL_Vorta_HDR_Process(open.handle, &faces, &camera, &output, nullptr, 0, burst.camera_state,
                              burst.input_mode, 0, &result.hdr.valid, progress, &user.library, nullptr,
                              nullptr, 0, 0, result.reference, 0.0f, 0.0f));
  return result;
}

}  // namespace vorta::host
