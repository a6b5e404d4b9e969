/*
 * Settles the effect values of one shot and logs the outcome. The host's block wins on a matching
 * magic number; otherwise the camera profile's ISO rows are searched in table order. The camera
 * state and face number do not steer the choice and merely go into the log line. Since the result
 * is 0 on each path, a caller learns the source from the log, not from the return value.
 */
#include "api/effect_table.h"

#include "api/api_log.h"
#include "engine/camera_profile.h"

namespace vorta::api {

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
    // The search stops at the first match, so the rows must stand in ascending order of iso_below.
    // The bound is exclusive: with bounds of 200 and 400, ISO 199 takes the first row, ISO 200 the
    // second, and ISO 400 none.
    for (const IsoEffects& row : camera_profile(nCameraMode).effects) {
      if (static_cast<float>(row.iso_below) > fISOValue) {
        *pAlgParam = row.values;
        break;
      }
    }
  }
  // pAlgParam is read here even when no row matched, so the caller must pass a valid block with
  // its values already set.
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
