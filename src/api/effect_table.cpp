#include "api/effect_table.h"

#include "api/api_log.h"

namespace vorta::api {
namespace {

constexpr int32_t A = ZEL_VORTA_HDR_EFFECT_AUTO;

/// Only the denoise strengths of faces and the sky are tuned per ISO; the ISO tuning picks the rest.
constexpr VortaHdrAlgParam effects(int32_t calmora, int32_t shadowRatio, int32_t face, int32_t faceHighlight,
                                   int32_t faceShadow, int32_t sky) {
  return {1, {A,          A,   A, A, A, A, A, calmora, A, shadowRatio, face, faceHighlight,
              faceShadow, sky, A, A, A, A, A, A}};
}

constexpr EffectRow kSNEffectTable[] = {
    {1516, 400, effects(A, A, 20, 120, 30, A)},    {1516, 800, effects(80, 50, 50, 80, 55, 80)},
    {1516, 1600, effects(90, 50, 60, 80, 65, 90)}, {1516, 3200, effects(90, 50, 55, 80, 70, 90)},
    {1516, 6400, effects(95, 50, 70, 80, 75, 95)}, {1516, 4294967295u, effects(95, 50, 90, 80, 80, 95)},
};

}  // namespace

int32_t SetSNEffectParam(int32_t nCameraMode, VortaHdrAlgParam* pAlgParam, int32_t i32CameraState,
                         int32_t i32FaceNum, const VortaHdrEffectParam* pParam, float fISOValue) {
  API_LOG("pParam = %p", static_cast<const void*>(pParam));
  if (pParam) {
    API_LOG("pParam->i32MagicNumber = %x, MORVANE_INTERNALLY_VORTA_HDR_MAGIC_NUMBER = %x",
            pParam->i32MagicNumber, MORVANE_INTERNALLY_VORTA_HDR_MAGIC_NUMBER);
  }
  if (pParam && pParam->i32MagicNumber == MORVANE_INTERNALLY_VORTA_HDR_MAGIC_NUMBER) {
    API_LOG("SetSNEffectParam::use the parameter from ini");
    pAlgParam->use_outer_param = 1;
    pAlgParam->values = pParam->values;
  } else {
    for (const EffectRow& row : kSNEffectTable) {
      if (static_cast<int32_t>(row.camera_mode) == nCameraMode &&
          static_cast<float>(row.iso_below) > fISOValue) {
        *pAlgParam = row.values;
        break;
      }
    }
  }
  const VortaHdrEffectValues& v = pAlgParam->values;
  API_LOG(
      "Zel_VortaHDR Param::nCameraMode=%d,i32CameraState=%d,fISOValue=%f, i32FaceNum = %d, "
      "pAlgParam.use_outer_param=%ld, pAlgParam.lBrightness=%d, pAlgParam.lCurveShadow=%d, "
      "pAlgParam.lCurveMid=%d, pAlgParam.lCurveHighlight=%d, pAlgParam.lCurveContrast=%d, "
      "pAlgParam.lToneContrast=%d, pAlgParam.lToneLength=%d, pAlgParam.lCalmora=%d, "
      "pAlgParam.lCalmora_highlight_ratio=%d, pAlgParam.lCalmora_shadow_ratio=%d, pAlgParam.lCalmoraFace=%d, "
      "pAlgParam.lCalmoraFace_highlight_ratio=%d, pAlgParam.lCalmoraFace_shadow_ratio=%d, "
      "pAlgParam.lCalmoraSky=%d, pAlgParam.lSharpness=%d, pAlgParam.lEVBase=%d, pAlgParam.lCalmoraLow=%d, "
      "pAlgParam.lCalmoraLowFace=%d, pAlgParam.lCalmoraLowSky=%d, pAlgParam.lCalmoraLowGhost=%d",
      nCameraMode, i32CameraState, static_cast<double>(fISOValue), i32FaceNum,
      static_cast<long>(pAlgParam->use_outer_param), v.lBrightness, v.lCurveShadow, v.lCurveMid,
      v.lCurveHighlight, v.lCurveContrast, v.lToneContrast, v.lToneLength, v.lCalmora,
      v.lCalmora_highlight_ratio, v.lCalmora_shadow_ratio, v.lCalmoraFace, v.lCalmoraFace_highlight_ratio,
      v.lCalmoraFace_shadow_ratio, v.lCalmoraSky, v.lSharpness, v.lEVBase, v.lCalmoraLow, v.lCalmoraLowFace,
      v.lCalmoraLowSky, v.lCalmoraLowGhost);
  return 0;
}

}  // namespace vorta::api
