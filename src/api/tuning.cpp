// The tuning calls: the tuning mode with a fixed EV, and the face EV. Their values stay in the
// handle's parameter block for every later shot until changed.

#include "api/api_log.h"
#include "api/handle.h"
#include "api/validator.h"

using namespace vorta;
using namespace vorta::api;

extern "C" {

ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_SetTMCStatus(void* hHandle, int32_t tuning_mode, int64_t enable_ev,
                                                     float ev_fixAE) {
  PerformanceScope scope("ZEL_Vorta_HDR_SetTMCStatus");
  if (byPass()) return kOk;
  RETURN_IF_ERROR(checkEntryHandle("ZEL_Vorta_HDR_SetTMCStatus", hHandle));
  auto* h = static_cast<VortaHdrHandle*>(hHandle);
  if (!h->hAlgHandle) return kBadState;
  Tuning_Param& t = h->m_brHDR_param.tuning_param;
  t.tuning_mode = tuning_mode;
  t.enable_ev = enable_ev != 0;
  t.ev_fixAE = ev_fixAE;
  API_LOG("ZEL_Vorta_HDR_SetTMCStatus::tuning_mode = %d, enable_ev = %d, ev_fixAE = %f", t.tuning_mode,
          t.enable_ev, static_cast<double>(t.ev_fixAE));
  return kOk;
}

ZEL_VORTA_HDR_API int64_t ZEL_Vorta_HDR_SetParam(void* hHandle, int32_t mode, const void* pParam) {
  PerformanceScope scope("ZEL_Vorta_HDR_SetParam");
  if (byPass()) return kOk;
  if (!hHandle || !pParam) {
    apiLine("hHandle == MNull || pParam == MNull");
    return kInvalidArgument;
  }
  RETURN_IF_ERROR(InputCheck("ZEL_Vorta_HDR_SetParam").handle(hHandle, false).status());
  API_LOG("pParam = %p", pParam);
  if (mode != ZEL_VORTA_HDR_PARAM_FACE_EV) {
    API_LOG("ZEL_Vorta_HDR_SetParam::not support this param mode::%d", mode);
    return kOk;
  }
  const auto* faceEv = static_cast<const VortaHdrFaceEVParam*>(pParam);
  Tuning_Param& t = static_cast<VortaHdrHandle*>(hHandle)->m_brHDR_param.tuning_param;
  t.enable_face_ev = faceEv->enable_face_ev != 0;
  t.ev_face_fixAE = faceEv->ev_face_fixAE;
  API_LOG("FaceEV::enable_face_ev = %d, ev_face_fixAE = %f", t.enable_face_ev,
          static_cast<double>(t.ev_face_fixAE));
  return kOk;
}

}  // extern "C"
