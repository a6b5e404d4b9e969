#include "api/validator.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "api/api_log.h"
#include "api/frame_format.h"
#include "api/record_conversion.h"
#include "engine/engine.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/raw_image.h"

namespace vorta::api {
namespace {

constexpr int32_t kSampleBytes = 2;

int64_t packedPitch(int32_t width) { return int64_t{kSampleBytes} * width; }

}  // namespace

InputCheck& InputCheck::refuse(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  apiLine("%s::%s", entry_, text);
  status_ = kInvalidArgument;
  return *this;
}

InputCheck& InputCheck::handle(const void* handle, bool bypass) {
  if (status_ != kOk || bypass || !isBypassToken(handle)) return *this;
  return refuse("the bypass handle %p is no longer valid: bypass mode has ended", handle);
}

InputCheck& InputCheck::frameCount(int32_t count) {
  if (status_ != kOk) return *this;
  if (count < 1 || count > ZEL_VORTA_HDR_MAX_FRAMES)
    return refuse("i32ImgNum = %d, a burst holds 1 to %d frames", count, ZEL_VORTA_HDR_MAX_FRAMES);
  return *this;
}

InputCheck& InputCheck::rawImage(const KoviOFFSCREEN& image, int frame) {
  if (status_ != kOk) return *this;
  if (!image.ppu8Plane[0]) return refuse("frame %d has no pixels: plane 0 is NULL", frame);
  if (!isRawFormat(image.u32PixelArrayFormat)) {
    return refuse("frame %d: format %u is not RAW (3337-3340, 3345-3348, 3361-3364, 3393-3396)", frame,
                  image.u32PixelArrayFormat);
  }
  if (image.i32Width <= 0 || image.i32Height <= 0 || image.i32Width % 2 != 0 || image.i32Height % 2 != 0) {
    return refuse("frame %d is %d x %d: both sides must be positive and even (whole Bayer cells)", frame,
                  image.i32Width, image.i32Height);
  }
  if (image.pi32Pitch[0] != packedPitch(image.i32Width)) {
    return refuse("frame %d: pitch %d, frames must be packed at 2 x width = %lld bytes", frame,
                  image.pi32Pitch[0], static_cast<long long>(packedPitch(image.i32Width)));
  }
  return *this;
}

InputCheck& InputCheck::frameSize(const KoviOFFSCREEN& image, int frame, int32_t width, int32_t rows) {
  if (status_ != kOk) return *this;
  const int32_t used = frameRows(image.i32Width, image.i32Height);
  if (image.i32Width != width || used != rows) {
    return refuse("frame %d is %d x %d (%d rows used), the burst is %d x %d", frame, image.i32Width,
                  image.i32Height, used, width, rows);
  }
  return *this;
}

InputCheck& InputCheck::frameFormat(uint32_t format, int frame, uint32_t burstFormat) {
  if (status_ != kOk || format == burstFormat) return *this;
  return refuse("frame %d: format %u, the burst's is %u", frame, format, burstFormat);
}

InputCheck& InputCheck::smallestSides(int32_t width, int32_t rows) {
  if (status_ != kOk || (width >= kSmallestFrameSide && rows >= kSmallestFrameSide)) return *this;
  return refuse("frames of %d x %d are too small: both sides must be at least %d", width, rows,
                kSmallestFrameSide);
}

InputCheck& InputCheck::multiFrameMode(int32_t mode) {
  constexpr int32_t kLastMode = static_cast<int32_t>(MultiFrameMode::kPlev);
  if (status_ != kOk || mode == kChooseMultiFrameMode || (mode >= 0 && mode <= kLastMode)) return *this;
  return refuse(
      "multi-frame mode %d (property vendor.morvane.vorta_hdr_forcemode) is not one of %d to %d, or %d "
      "to let the engine choose",
      mode, 0, kLastMode, kChooseMultiFrameMode);
}

InputCheck& InputCheck::sizeForMode(int32_t width, int32_t rows, int32_t mode) {
  smallestSides(width, rows);
  if (status_ != kOk) return *this;
  const int32_t modeMinSide = smallest_frame_side(mode);
  if (width < modeMinSide || rows < modeMinSide) {
    return refuse("multi-frame mode %d needs both sides of at least %d, the frames are %d x %d", mode,
                  modeMinSide, width, rows);
  }
  return *this;
}

InputCheck& InputCheck::rawInfo(const ZEL_HDR_RAWINFO& raw, int frame, Exposure exposure) {
  if (status_ != kOk) return *this;
  const bool required = exposure == Exposure::kRequired;
  // Each value is finite, and those that the arithmetic divides by or takes a logarithm of lie within a
  // range that keeps every product and ratio of a burst a finite float and every fixed-point gain
  // inside 32 bits. Each range holds far more than a camera reports.
  const struct {
    const char* name;
    float value;
    bool bounded;  ///< false: only finite (the stages clamp it)
    ExposureRange range;
  } fields[] = {
      {"fChannelGains[0]", raw.fChannelGains[0], true, kWhiteBalanceRange},
      {"fChannelGains[1]", raw.fChannelGains[1], true, kWhiteBalanceRange},
      {"fChannelGains[2]", raw.fChannelGains[2], true, kWhiteBalanceRange},
      {"fChannelGains[3]", raw.fChannelGains[3], true, kWhiteBalanceRange},
      {"shutter", raw.shutter, required, kShutterRange},
      {"sensorGain", raw.sensorGain, required, kGainRange},
      {"ispGain", raw.ispGain, true, kGainRange},  // a development applies it as a digital gain
      {"adrc_gain", raw.adrc_gain, required, kGainRange},
      {"fDarkBoostGain", raw.fDarkBoostGain, false, {}},
  };
  for (const auto& field : fields) {
    const double value = static_cast<double>(field.value);
    if (!std::isfinite(field.value))
      return refuse("frame %d: %s = %f is not a finite number", frame, field.name, value);
    if (!field.bounded) continue;
    if (!(field.value > 0.0f))
      return refuse("frame %d: %s = %f, it must be positive", frame, field.name, value);
    if (!(field.value >= field.range.low && field.value <= field.range.high)) {
      return refuse("frame %d: %s = %g, it must lie from %g to %g", frame, field.name, value,
                    static_cast<double>(field.range.low), static_cast<double>(field.range.high));
    }
  }
  return *this;
}

InputCheck& InputCheck::evLabel(float ev, int frame) {
  if (status_ != kOk) return *this;
  if (!std::isfinite(ev))
    return refuse("frame %d: InputImagesEV = %f is not a finite number", frame, static_cast<double>(ev));
  if (std::abs(ev) > kMaxEvLabel) {
    return refuse("frame %d: InputImagesEV = %g, an EV lies within +-%.0f", frame, static_cast<double>(ev),
                  static_cast<double>(kMaxEvLabel));
  }
  return *this;
}

InputCheck& InputCheck::blackLevels(const ZEL_HDR_RAWINFO& raw, uint32_t format, int frame) {
  if (status_ != kOk) return *this;
  const RawFamily* family = rawFamily(format);
  if (!family) return *this;  // rawImage refuses the format
  uint16_t depth = 0;
  uint32_t pattern = 0;
  RawFormatToDepthBayer(format, &depth, &pattern);
  // The RAW stages read all four levels on the 14-bit scale when the red one is 961 or more, and on the
  // frame's own scale otherwise; each is judged against the white of the scale it is read on.
  const int32_t red = raw.blackLevel[BayerLayout{static_cast<int>(pattern)}.phase_of(CfaColour::kR)];
  const int scale = red >= kBlack14Threshold ? 14 : family->depth;
  const int32_t white = (1 << scale) - 1;
  for (int k = 0; k < 4; ++k) {
    const int32_t black = raw.blackLevel[k];
    if (black < 0 || black >= white) {
      return refuse(
          "frame %d: blackLevel[%d] = %d, a black level lies from 0 to below the white (%d) of the "
          "%d-bit scale it is read on (14-bit when the red one is %d or more)",
          frame, k, black, white, scale, kBlack14Threshold);
    }
  }
  return *this;
}

InputCheck& InputCheck::colourMatrix(const VortaHdrCameraInfo& camera) {
  if (status_ != kOk || !camera.pCCM) return *this;
  for (int k = 0; k < 9; ++k) {
    const float entry = camera.pCCM[k];
    if (!std::isfinite(entry))
      return refuse("pCCM[%d] = %f is not a finite number", k, static_cast<double>(entry));
    if (std::abs(entry) > kMaxColourMatrixEntry) {
      return refuse("pCCM[%d] = %f, a colour-matrix entry lies within +-%.0f", k, static_cast<double>(entry),
                    static_cast<double>(kMaxColourMatrixEntry));
    }
  }
  return *this;
}

InputCheck& InputCheck::lensShading(const ZEL_HDR_RAWINFO& raw, uint32_t format, int frame) {
  if (status_ != kOk || raw.bEnableLSC == 0) return *this;
  uint16_t depth = 0;
  uint32_t pattern = 0;
  RawFormatToDepthBayer(format, &depth, &pattern);
  _tag_ZEL_LenshadingTable table;
  fillLensShading(raw, &table, nullptr);
  float rgb[3];
  whiteBalanceRgb(raw, static_cast<int32_t>(pattern), rgb);
  ShadingCell bad;
  if (check_lens_shading(table, rgb, &bad) == kOk) return *this;
  constexpr int kCells = ZEL_VORTA_HDR_LSC_WIDTH * ZEL_VORTA_HDR_LSC_HEIGHT;
  // A grid that ends short of the 221 cells read leaves the rest of them empty: its length is the fault.
  const int32_t length = raw.nLscChannelLength[bad.grid];
  if (length > 0 && length < kCells && bad.cell >= length) {
    return refuse(
        "frame %d: lens-shading grid %d holds %d gains (nLscChannelLength[%d]), each grid needs %d x %d = %d",
        frame, bad.grid, length, bad.grid, ZEL_VORTA_HDR_LSC_WIDTH, ZEL_VORTA_HDR_LSC_HEIGHT, kCells);
  }
  return refuse(
      "frame %d: lens-shading grid %d, cell %d: gain %f out of range: each of the %d gains must be positive "
      "and, times its white balance, below %.0f",
      frame, bad.grid, bad.cell, static_cast<double>(table.flscTable[bad.grid][bad.cell]), kCells,
      static_cast<double>(kMaxShadingGain));
}

InputCheck& InputCheck::referenceIndex(int32_t ref, int32_t count) {
  if (status_ != kOk || ref < count) return *this;
  return refuse("i32RefIndex = %d lies past the burst of %d frames", ref, count);
}

InputCheck& InputCheck::gammaCurve(const VortaHdrCameraInfo& camera) {
  if (status_ != kOk || !camera.fGammaTable[0] || !camera.fGammaTable[1]) return *this;
  const int32_t n = camera.gamma_table_len;
  if (n < 0 || n > ZEL_VORTA_HDR_GAMMA_CAPACITY)
    return refuse("gamma_table_len = %d, a gamma curve holds 0 to %d points", n,
                  ZEL_VORTA_HDR_GAMMA_CAPACITY);
  return *this;
}

InputCheck& InputCheck::faceCurve(const VortaHdrFaceCurveInfo* curve, int32_t tuningMode) {
  if (status_ != kOk || !curve || tuningMode < 1) return *this;
  const int32_t n = curve->face_curve_len;
  if (n < 0 || n > ZEL_VORTA_HDR_GAMMA_CAPACITY)
    return refuse("face_curve_len = %d, a face curve holds 0 to %d points", n, ZEL_VORTA_HDR_GAMMA_CAPACITY);
  return *this;
}

InputCheck& InputCheck::slotsFilled(uint32_t filled, int32_t count) {
  if (status_ != kOk) return *this;
  for (int32_t i = 0; i < count; ++i) {
    if (!(filled >> i & 1u)) return refuse("frame %d of %d was not added for this shot", i, count);
  }
  return *this;
}

InputCheck& InputCheck::slotsUnspent(uint32_t used, int32_t count) {
  if (status_ != kOk) return *this;
  for (int32_t i = 0; i < count; ++i) {
    if (used >> i & 1u) {
      return refuse("frame %d of %d was used up: the last shot wrote into its plane, add it again", i, count);
    }
  }
  return *this;
}

InputCheck& InputCheck::outputImage(const KoviOFFSCREEN& out, int32_t width, int32_t rows, bool yuv,
                                    HeightRule rule) {
  if (status_ != kOk) return *this;
  if (!out.ppu8Plane[0]) return refuse("the output image has no plane 0");
  if (yuv && !out.ppu8Plane[1]) return refuse("the output image has no chroma plane (plane 1)");
  const int32_t outRows = rule == HeightRule::kApply ? frameRows(out.i32Width, out.i32Height) : out.i32Height;
  if (out.i32Width != width || outRows != rows) {
    return refuse("the output image is %d x %d (%d rows used), the frames %d x %d", out.i32Width,
                  out.i32Height, outRows, width, rows);
  }
  for (int plane = 0; plane < (yuv ? 2 : 1); ++plane) {
    if (out.pi32Pitch[plane] < packedPitch(width)) {
      return refuse("the output's plane %d has pitch %d, it needs 2 x width = %lld bytes", plane,
                    out.pi32Pitch[plane], static_cast<long long>(packedPitch(width)));
    }
  }
  return *this;
}

InputCheck& InputCheck::grayImage(const KoviOFFSCREEN& gray, const char* name, int32_t minWidth,
                                  int32_t minRows) {
  if (status_ != kOk || !gray.ppu8Plane[0]) return *this;
  if (gray.i32Width < minWidth || gray.i32Height < minRows) {
    return refuse("the %s image is %d x %d, it must be at least %d x %d", name, gray.i32Width, gray.i32Height,
                  minWidth, minRows);
  }
  if (gray.pi32Pitch[0] < packedPitch(gray.i32Width)) {
    return refuse("the %s image has pitch %d, it needs 2 x width = %lld bytes", name, gray.pi32Pitch[0],
                  static_cast<long long>(packedPitch(gray.i32Width)));
  }
  return *this;
}

InputCheck& InputCheck::bypassCopy(const ZEL_HDR_INPUTINFO* input, const ZEL_HDR_INPUTINFO* result) {
  if (status_ != kOk) return *this;
  if (!input || !result) return refuse("pInputInfo == MNull || pResultInfo == MNull");
  const KoviOFFSCREEN& in = input->InputImages[0];
  const KoviOFFSCREEN& out = result->InputImages[0];
  if (!in.ppu8Plane[0] || !out.ppu8Plane[0] || !out.ppu8Plane[1])
    return refuse("the bypass copy needs the input's plane 0 and the output's planes 0 and 1");
  if (in.i32Height < 0 || in.pi32Pitch[0] < 0 || out.i32Height < in.i32Height ||
      out.pi32Pitch[0] < in.pi32Pitch[0] || out.pi32Pitch[1] < packedPitch(out.i32Width)) {
    return refuse(
        "the bypass copy of %d rows of %d bytes does not fit the output's %d rows of %d bytes (chroma "
        "pitch %d)",
        in.i32Height, in.pi32Pitch[0], out.i32Height, out.pi32Pitch[0], out.pi32Pitch[1]);
  }
  return *this;
}

Status checkEntryHandle(const char* entry, const void* handle) {
  if (handle == nullptr) {
    apiLine("%s::hHandle == MNull", entry);
    return kInvalidArgument;
  }
  return InputCheck(entry).handle(handle, false).status();
}

}  // namespace vorta::api
