#pragma once

// The one check of everything a host passes that the entry points would otherwise hand on unchecked.
// Each entry point chains the checks it needs before it writes anything; the first that fails logs
// one line saying what is wrong (whatever the API log level) and the chain answers
// ZEL_VORTA_HDR_ERR_INVALID_PARAM:
//
//   RETURN_IF_ERROR(InputCheck("ZEL_Vorta_HDR_AddOneInputInfo").frameCount(n).rawImage(image, i).status());

#include <vorta/hdr.h>

#include <cstdint>

#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta::api {

/// The token that Init hands out in bypass mode. It is never a handle.
inline constexpr uintptr_t kBypassToken = 0x12345678;
inline void* bypassToken() { return reinterpret_cast<void*>(kBypassToken); }
inline bool isBypassToken(const void* handle) { return reinterpret_cast<uintptr_t>(handle) == kBypassToken; }

/// The largest colour-matrix entry that keeps the output conversion's Q10 sums within 32 bits. A real
/// matrix keeps its entries within a few units.
inline constexpr float kMaxColourMatrixEntry = 256.0f;

/// The values that a frame's exposure fields may take, bounds included.
struct ExposureRange {
  float low = 0;
  float high = 0;
};
/// White balance: positive; times a shading gain it stays within the RAW stages' reach.
inline constexpr ExposureRange kWhiteBalanceRange{1.0f / 1024, 64.0f};
/// Exposure time in any one unit for the burst: a nanosecond in seconds up to 1000 s in nanoseconds.
inline constexpr ExposureRange kShutterRange{1e-9f, 1e12f};
/// Sensor, ISP and ADRC gains: a camera's run from about 1 to a few hundred, with room either side.
/// At 2^10 the ISP gain's Q10 form stays inside 32 bits wherever the black leaves 8 steps below white.
inline constexpr ExposureRange kGainRange{1.0f / 1024, 1024.0f};
/// An EV label's largest size: the engine scales frames by 2 to the power of EV differences.
inline constexpr float kMaxEvLabel = 16.0f;

/// Whether a size is compared after the height rule (burst frames and their output) or as given.
enum class HeightRule { kApply, kNone };
/// Whether a raw info must describe an exposure (the burst) or only a development (one frame, whose
/// ISP gain is applied as a digital gain and so bounded like a burst's).
enum class Exposure { kRequired, kDevelopment };

class InputCheck {
 public:
  explicit InputCheck(const char* entry) : entry_(entry) {}

  /// The first failure's status, kOk when every check passed.
  Status status() const { return status_; }

  /// The bypass token outside bypass mode.
  InputCheck& handle(const void* handle, bool bypass);
  /// A burst of 1 to 20 frames.
  InputCheck& frameCount(int32_t count);
  /// A RAW frame: pixels, a RAW code, positive even sides and rows packed at 2 x width.
  InputCheck& rawImage(const KoviOFFSCREEN& image, int frame);
  /// A frame of the burst's size: its width, and its rows after the height rule.
  InputCheck& frameSize(const KoviOFFSCREEN& image, int frame, int32_t width, int32_t rows);
  /// A frame of the burst's format.
  InputCheck& frameFormat(uint32_t format, int frame, uint32_t burstFormat);
  /// Sides that every road takes: at least the engine's kSmallestFrameSide.
  InputCheck& smallestSides(int32_t width, int32_t rows);
  /// A multi-frame mode that the engine knows: 0 to 5, or -1 for the automatic choice.
  InputCheck& multiFrameMode(int32_t mode);
  /// Sides that the multi-frame mode (0 to 5, or -1 for the automatic choice) can take. Modes the
  /// engine does not know are its to refuse.
  InputCheck& sizeForMode(int32_t width, int32_t rows, int32_t mode);
  /// Finite exposure fields; white-balance gains in kWhiteBalanceRange, the ISP gain in kGainRange and,
  /// for an exposure, the shutter in kShutterRange and the sensor and ADRC gains in kGainRange. The
  /// dark-boost gain is only finite: the stages clamp it.
  InputCheck& rawInfo(const ZEL_HDR_RAWINFO& raw, int frame, Exposure exposure);
  /// A frame's EV label: finite and within +-kMaxEvLabel.
  InputCheck& evLabel(float ev, int frame);
  /// Black levels from 0 to below the white of the scale the RAW stages read them on: 14 bits when the
  /// red one is 961 or more, the format's depth otherwise. A level at or above it leaves no signal.
  InputCheck& blackLevels(const ZEL_HDR_RAWINFO& raw, uint32_t format, int frame);
  /// A colour matrix (when given) of finite entries within +-kMaxColourMatrixEntry.
  InputCheck& colourMatrix(const VortaHdrCameraInfo& camera);
  /// The shading gains that the RAW stages can apply with the frame's white balance.
  InputCheck& lensShading(const ZEL_HDR_RAWINFO& raw, uint32_t format, int frame);
  /// A reference index inside the burst, or negative.
  InputCheck& referenceIndex(int32_t ref, int32_t count);
  /// 0 to 1024 points when both gamma tables are given.
  InputCheck& gammaCurve(const VortaHdrCameraInfo& camera);
  /// 0 to 1024 points in a face curve that the shot will read.
  InputCheck& faceCurve(const VortaHdrFaceCurveInfo* curve, int32_t tuningMode);
  /// Slots 0 to count - 1 all added since the last shot.
  InputCheck& slotsFilled(uint32_t filled, int32_t count);
  /// No slot of 0 to count - 1 that an earlier shot wrote into (the host adds it again to clear it).
  InputCheck& slotsUnspent(uint32_t used, int32_t count);
  /// An output of the frames' size with planes and pitches for 16-bit samples: luma, and for YUV
  /// also interleaved chroma at half height.
  InputCheck& outputImage(const KoviOFFSCREEN& out, int32_t width, int32_t rows, bool yuv, HeightRule rule);
  /// A requested linear gray image (plane 0 set) with room for at least minWidth x minRows samples.
  InputCheck& grayImage(const KoviOFFSCREEN& gray, const char* name, int32_t minWidth, int32_t minRows);
  /// The bypass copy of the single-frame road: both records, their planes, and an output with room.
  InputCheck& bypassCopy(const ZEL_HDR_INPUTINFO* input, const ZEL_HDR_INPUTINFO* result);

 private:
  InputCheck& refuse(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  const char* entry_;
  Status status_ = kOk;
};

/// The handle check of an entry that takes only its handle first: a null handle logs
/// "<entry>::hHandle == MNull" and gives kInvalidArgument; then InputCheck(entry).handle outside bypass.
Status checkEntryHandle(const char* entry, const void* handle);

}  // namespace vorta::api
