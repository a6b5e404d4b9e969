#include "api/record_conversion.h"

#include <algorithm>
#include <cstring>

#include "api/api_log.h"
#include "api/frame_format.h"
#include "runtime/base/arith.h"
#include "stages/raw/bayer.h"

namespace vorta::api {

void fillLensShading(const ZEL_HDR_RAWINFO& raw, _tag_ZEL_LenshadingTable* lsc, const char* entry,
                     bool table_lines) {
  lsc->enable_lsc = raw.bEnableLSC;
  lsc->lsc_w = ZEL_VORTA_HDR_LSC_WIDTH;
  lsc->lsc_h = ZEL_VORTA_HDR_LSC_HEIGHT;
  static_assert(sizeof lsc->flscTable == sizeof raw.fLensShadingTable);
  std::memcpy(lsc->flscTable, raw.fLensShadingTable, sizeof lsc->flscTable);
  if (entry && table_lines) {
    API_LOG("%s::lscTable.enable_lsc = %ld, lsc_w = %d, lsc_h = %d", entry,
            static_cast<long>(lsc->enable_lsc), lsc->lsc_w, lsc->lsc_h);
    API_LOG("%s::pRawInfo->fLensShadingTable[0][0] = %f, lscTable.flscTable[0][0] = %f", entry,
            static_cast<double>(raw.fLensShadingTable[0][0]), static_cast<double>(lsc->flscTable[0][0]));
  }
  if (lsc->flscTable[0][0] < kEmptyShadingGain) {
    if (entry) API_LOG("%s::LSC table is empty", entry);
    for (auto& grid : lsc->flscTable) std::fill(std::begin(grid), std::end(grid), 1.0f);
  }
}

void whiteBalanceRgb(const ZEL_HDR_RAWINFO& raw, int32_t pattern, float rgb[3]) {
  // Colour c of the cell sits at raster position c XOR pattern.
  const BayerLayout layout{pattern};
  rgb[0] = raw.fChannelGains[layout.phase_of(CfaColour::kR)];
  rgb[1] = raw.fChannelGains[layout.phase_of(CfaColour::kGr)];
  rgb[2] = raw.fChannelGains[layout.phase_of(CfaColour::kB)];
}

int32_t wholeEv(float ev) { return saturate_trunc<int32_t>(ev); }

Status ZEL_HDR_RAWINFO_2_YUL_RAWImage(const KoviOFFSCREEN* image, int32_t ev, int32_t fd, uint32_t format,
                                      const ZEL_HDR_RAWINFO* raw, _tag_RAWImage* out,
                                      _tag_ZEL_LenshadingTable* lsc) {
  if (!image || !raw) return kInvalidArgument;
  uint16_t depth = 0;
  uint32_t pattern = 0;
  RawFormatToDepthBayer(format, &depth, &pattern);
  const BayerLayout layout{static_cast<int>(pattern)};

  out->data = reinterpret_cast<uint16_t*>(image->ppu8Plane[0]);
  out->i32Width = image->i32Width;
  out->i32Height = image->i32Height;
  out->step = image->pi32Pitch[0];
  out->depth = depth;
  out->bayer = static_cast<int32_t>(pattern);
  out->ev = static_cast<float>(ev);
  out->sensorGain = raw->sensorGain;
  out->ispGain = raw->ispGain;
  out->totalGain = raw->fTotalGain;
  out->adrcGain = raw->adrc_gain;
  out->fDarkBoostGain = raw->fDarkBoostGain;
  out->shutter = raw->shutter;
  whiteBalanceRgb(*raw, out->bayer, out->fWbGains);
  out->cct = raw->ColorTemperature;
  for (int c = 0; c < 4; ++c)
    out->lBlackLevel[c] = raw->blackLevel[layout.phase_of(static_cast<CfaColour>(c))];
  out->lLuxIndex = raw->luxIndex;
  out->fd = fd;

  fillLensShading(*raw, lsc, "ZEL_HDR_RAWINFO_2_YUL_RAWImage");
  return kOk;
}

void ConvertFaceInfo(const ZEL_HDR_FACEINFO* src, faceInfo* dst) {
  PerformanceScope scope("ConvertFaceInfo");
  if (!src || !src->pFaceRects) {
    API_LOG("ConvertFaceInfo::pSrcFaceInfo == MNull || pSrcFaceInfo->pFaceRects == MNull");
    return;
  }
  API_LOG("ConvertFaceInfo::pSrcFaceInfo->i32FaceNum = %d", src->i32FaceNum);
  dst->lFaceNum = std::min(src->i32FaceNum, kMaxFaces);
  for (int i = 0; i < dst->lFaceNum; ++i) {
    dst->pFaceRects[i] = src->pFaceRects[i];
    dst->i32FaceOrientation[i] = src->i32Orientation;
  }
}

}  // namespace vorta::api
