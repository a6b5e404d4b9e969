// ZEL_Vorta_HDR_CorrectImage: one RAW frame developed without the burst road, into the host's YUV
// image. It touches no handle state.

#include <cstring>
#include <memory>
#include <new>

#include "api/api_log.h"
#include "api/frame_format.h"
#include "api/handle.h"
#include "api/record_conversion.h"
#include "api/validator.h"
#include "engine/engine.h"
#include "stages/raw/normalize14.h"

namespace vorta::api {
namespace {

constexpr const char* kEntry = "ZEL_Vorta_HDR_CorrectImage";
constexpr uint16_t kNeutralChroma = 512;
constexpr float kIdentityCcm[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr int32_t kSixteenBits = 16;
constexpr int32_t kFourteenBits = 14;

/// Bypass: the RAW samples in the luma plane and neutral chroma.
void bypassCopy(const KoviOFFSCREEN& in, KoviOFFSCREEN& out) {
  for (int r = 0; r < in.i32Height; ++r) {
    // Each copy spans the input's whole pitch, padding included, so the output's luma pitch must
    // be no smaller or a row would run into the next one.
    std::memcpy(out.ppu8Plane[0] + static_cast<size_t>(r) * out.pi32Pitch[0],
                in.ppu8Plane[0] + static_cast<size_t>(r) * in.pi32Pitch[0],
                static_cast<size_t>(in.pi32Pitch[0]));
    // One chroma row serves two luma rows: with a height of 3000, rows 0 to 1499 are filled. Each
    // holds i32Width 16-bit values, written directly without a copy from the input.
    if (r < in.i32Height / 2) {
      auto* chroma =
          reinterpret_cast<uint16_t*>(out.ppu8Plane[1] + static_cast<size_t>(r) * out.pi32Pitch[1]);
      for (int x = 0; x < out.i32Width; ++x) chroma[x] = kNeutralChroma;
    }
  }
}

/// 16-bit samples go to the RAW stages as 14-bit ones, black levels with them as the burst's frames
/// have theirs (a first level of 961 or more is on the 14-bit scale already): the stages shift by
/// depth - 14 and read their samples as signed. The reduced samples go into `reduced`, never into the
/// host's plane, and the record points there.
Status reduceTo14Bits(_tag_RAWImage& raw, std::unique_ptr<uint16_t[]>& reduced) {
  // Any other depth passes through untouched, leaving `reduced` empty and the record still
  // pointing at its original samples.
  if (raw.depth != kSixteenBits) return kOk;
  constexpr int kShift = kSixteenBits - kFourteenBits;
  const size_t width = static_cast<size_t>(raw.i32Width);
  // Rows are packed without padding. The nothrow form turns a failed allocation into a status, so
  // no exception for it has to cross the C entry point.
  reduced.reset(new (std::nothrow) uint16_t[width * static_cast<size_t>(raw.i32Height)]);
  if (!reduced) {
    apiLine("ZEL_Vorta_HDR_CorrectImage::no memory for the 14-bit samples of a 16-bit frame");
    return kNoMemory;
  }
  for (int y = 0; y < raw.i32Height; ++y) {
    // The step counts bytes, hence the walk through a byte pointer before the cast back to
    // samples.
    const uint16_t* row = reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(raw.data) +
                                                            static_cast<size_t>(y) * raw.step);
    uint16_t* to = reduced.get() + static_cast<size_t>(y) * width;
    // 65535 becomes 16383 and 40000 becomes 10000, so every result also fits a signed 16-bit
    // value.
    for (size_t x = 0; x < width; ++x) to[x] = static_cast<uint16_t>(row[x] >> kShift);
  }
  // The record only borrows this buffer; the caller's `reduced` has to stay alive for as long as
  // the record is read.
  raw.data = reduced.get();
  raw.step = static_cast<int32_t>(width * sizeof(uint16_t));
  // Saved before the loop, which overwrites entry 0 in place; otherwise the later channels would
  // be judged by an already converted first level.
  const int32_t first = raw.lBlackLevel[0];
  for (int32_t& black : raw.lBlackLevel) black = black_to_14bit(black, first, kSixteenBits);
  // Samples, step, black levels and depth must change together, since the stages derive their
  // shift from the depth; at 14 that shift is 0.
  raw.depth = kFourteenBits;
  return kOk;
}

void logRecord(const _tag_RAWImage& r) {
  API_LOG("ZEL_Vorta_HDR_CorrectImage::ispGain = %f, sensorGain = %f, adrcGain = %f, shutter = %f",
          static_cast<double>(r.ispGain), static_cast<double>(r.sensorGain), static_cast<double>(r.adrcGain),
          static_cast<double>(r.shutter));
  API_LOG("ZEL_Vorta_HDR_CorrectImage::ev = %f, lux_index = %d", static_cast<double>(r.ev), r.lLuxIndex);
  API_LOG("ZEL_Vorta_HDR_CorrectImage::depth = %d, bayer = %d, flash_used = %ld", r.depth, r.bayer, 0L);
  API_LOG("ZEL_Vorta_HDR_CorrectImage::awb_gain[%f, %f, %f]", static_cast<double>(r.fWbGains[0]),
          static_cast<double>(r.fWbGains[1]), static_cast<double>(r.fWbGains[2]));
  const float* m = r.ccm;
  API_LOG("ZEL_Vorta_HDR_CorrectImage::ccm[%f, %f, %f, %f, %f, %f, %f, %f, %f]", static_cast<double>(m[0]),
          static_cast<double>(m[1]), static_cast<double>(m[2]), static_cast<double>(m[3]),
          static_cast<double>(m[4]), static_cast<double>(m[5]), static_cast<double>(m[6]),
          static_cast<double>(m[7]), static_cast<double>(m[8]));
  API_LOG("ZEL_Vorta_HDR_CorrectImage::black_level[%d, %d, %d, %d]", r.lBlackLevel[0], r.lBlackLevel[1],
          r.lBlackLevel[2], r.lBlackLevel[3]);
}

}  // namespace
}  // namespace vorta::api

using namespace vorta;
using namespace vorta::api;

// Validates everything first, then builds a local RAW record from the host's structures, fills in
// defaults, reduces 16-bit samples and hands the record to the demosaic stage, which writes
// straight into the host's output image. Each refusal returns before that stage runs.
extern "C" ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_CorrectImage(void* hHandle,
                                                                const ZEL_HDR_RAWINFO* pRawInfo,
                                                                const VortaHdrCameraInfo* pCameraInfo,
                                                                const ZEL_HDR_INPUTINFO* pInputInfo,
                                                                ZEL_HDR_INPUTINFO* pResultInfo) {
  PerformanceScope scope(kEntry);
  // Bypass is decided ahead of the other tests, so this path looks at neither the handle, the RAW
  // info nor the camera info. Its own check has to precede the copy, which reads through both
  // image pointers.
  if (byPass()) {
    API_LOG("ZEL_QENTA_CorrectImage::ByPass");
    RETURN_IF_ERROR(InputCheck(kEntry).bypassCopy(pInputInfo, pResultInfo).status());
    bypassCopy(pInputInfo->InputImages[0], pResultInfo->InputImages[0]);
    return kOk;
  }
  // These pointer tests must stay above the check chain, which dereferences both arguments while
  // its calls are being assembled.
  if (!pRawInfo || !pCameraInfo) {
    apiLine("pRawInfo == MNull || pCameraInfo == MNull");
    return kInvalidArgument;
  }
  if (!pInputInfo || !pResultInfo) {
    apiLine("pInputInfo == MNull || pResultInfo == MNull");
    return kInvalidArgument;
  }
  // A null handle gets a different status from the other null arguments, and its line appears only
  // at log level 1, whereas theirs are written at any level.
  if (!hHandle) {
    API_LOG("hMyHandle == MNull");
    return kBadState;
  }
  const KoviOFFSCREEN& in = pInputInfo->InputImages[0];
  KoviOFFSCREEN& out = pResultInfo->InputImages[0];
  // The output is checked against the input's width and height, so both images are described
  // before any sample is touched.
  RETURN_IF_ERROR(InputCheck(kEntry)
                      .handle(hHandle, false)
                      .rawImage(in, 0)
                      .smallestSides(in.i32Width, in.i32Height)
                      .rawInfo(*pRawInfo, 0, Exposure::kDevelopment)
                      .blackLevels(*pRawInfo, in.u32PixelArrayFormat, 0)
                      .lensShading(*pRawInfo, in.u32PixelArrayFormat, 0)
                      .colourMatrix(*pCameraInfo)
                      .outputImage(out, in.i32Width, in.i32Height, true, HeightRule::kNone)
                      .status());

  _tag_RAWImage raw;
  _tag_ZEL_LenshadingTable conversionTable;
  const Status converted =
      ZEL_HDR_RAWINFO_2_YUL_RAWImage(&in, wholeEv(pInputInfo->InputImagesEV[0]), pInputInfo->i32InputFd[0],
                                     in.u32PixelArrayFormat, pRawInfo, &raw, &conversionTable);
  // The record points at a local table, so the two must share this function's scope.
  raw.lsc = &conversionTable;
  // Zero counts as not supplied, channel by channel. Filling the defaults in before the reduction
  // lets them be rescaled along with the levels the host gave.
  for (int32_t& black : raw.lBlackLevel) {
    if (black == 0) black = defaultBlackLevel(in.u32PixelArrayFormat);
  }
  const float* ccm = pCameraInfo->pCCM ? pCameraInfo->pCCM : kIdentityCcm;
  std::memcpy(raw.ccm, ccm, sizeof raw.ccm);
  // The conversion status is held until here so that a failure is logged before it is returned.
  API_LOG("ZEL_Vorta_HDR_CorrectImage::ZEL_HDR_RAWINFO_2_YUL_RAWImage::nRet = %ld",
          static_cast<long>(converted));
  RETURN_IF_ERROR(converted);
  // Logged ahead of the reduction, so a 16-bit frame shows depth 16 and its unreduced black
  // levels, with defaults already filled in.
  logRecord(raw);

  _tag_ZEL_LenshadingTable table;
  fillLensShading(*pRawInfo, &table, kEntry);
  API_LOG(
      "ZEL_Vorta_HDR_CorrectImage::pInputInfo.InputImages[0].i32Width = %d, i32Height = %d, pi32Pitch = %d",
      in.i32Width, in.i32Height, in.pi32Pitch[0]);
  API_LOG("ZEL_Vorta_HDR_CorrectImage::pInputInfo.InputImages[0].ppu8Plane[0] = %p, i32InputFd = %d",
          static_cast<void*>(in.ppu8Plane[0]), pInputInfo->i32InputFd[0]);
  // Declared at function level because the record may point into it until the demosaic call has
  // finished.
  std::unique_ptr<uint16_t[]> reduced;
  RETURN_IF_ERROR(reduceTo14Bits(raw, reduced));
  Status status;
  {
    // The inner block ends the timer right after the engine call, so its cost line covers that
    // call alone and comes before the result line.
    CallTimer timer(__FILE__, kEntry);
    status = BayerRaw_demosaic(raw, &table, &out);
  }
  API_LOG("ZEL_Vorta_HDR_CorrectImage, nRet = %ld", static_cast<long>(status));
  return status;
}
