/*
 * Brings up the engine for one handle and fills the parameter block it starts with. The memory
 * manager comes first because the engine's init is given it; then the camera-mode table, fixed
 * defaults and two system properties are written into the handle's own m_brHDR_param. The block is
 * logged before the engine sees it, so the log shows the values even when the init fails. Both
 * failure paths after the manager's creation call go through ZEL_Vorta_HDR_PostProcess.
 */
#include "api/engine_defaults.h"

#include <cstdlib>

#include "api/api_log.h"
#include "api/param_log.h"
#include "engine/camera_profile.h"
#include "engine/engine.h"
#include "runtime/platform/properties.h"

namespace vorta::api {
namespace {

constexpr int32_t kPlatformCode = 4;
constexpr int32_t kLoggedModelOffset = 100000;  ///< added to the RGB model indices in their log line

/// atoi of a property, or `fallback` when it is unset or empty.
int32_t propertyOr(const char* name, int32_t fallback) {
  // The fallback covers an unset or empty property, not a malformed one: atoi turns text without
  // leading digits into 0. A property set to "0" counts as set too, so force_mode then becomes 0
  // and not 5.
  const std::string value = platform::property(name);
  return value.empty() ? fallback : std::atoi(value.c_str());
}

}  // namespace

int32_t GetCameraModeHeader(int32_t cameraMode, int32_t cameraState, BRHDR_Param* param) {
  // A null header marks a camera mode that names no models; param is then left untouched.
  const HeaderModels* row = camera_profile(cameraMode).header;
  if (!row) {
    API_LOG("The CameraMode not in Header");
    return 1;
  }
  // The state gates just these four fields. For a state outside the range they keep their earlier
  // values, while the RGB fields below are still written and the answer is still 0.
  if (cameraState >= ZEL_VORTA_HDR_CAMERA_STATE_TRIPOD &&
      cameraState <= ZEL_VORTA_HDR_CAMERA_STATE_AUTOMODE) {
    param->enable_hvx = row->enable_hvx;
    param->use_hta = row->use_hta;
    param->ai_workmode = row->ai_workmode;
    param->ai_model_index = row->ai_model_index;
  }
  param->use_hta_rgb = row->use_hta_rgb;
  param->ai_model_index_rgb[0] = row->ai_model_index_rgb[0];
  param->ai_model_index_rgb[1] = row->ai_model_index_rgb[1];
  return 0;
}

Status ZEL_Vorta_HDR_PreProcess_step0(VortaHdrHandle* handle) {
  PerformanceScope scope("ZEL_Vorta_HDR_PreProcess_step0");
  // Bypass is tested before the handle, so in bypass mode even a null handle answers kOk and
  // nothing is set up.
  if (byPass()) return kOk;
  if (!handle) return kInvalidArgument;
  if (!handle->pShareMem) return kBadState;

  handle->hSNMemMgr = MMemMgrCreate(handle->pShareMem, static_cast<int32_t>(handle->shareMemSize));
  if (!handle->hSNMemMgr) {
    API_LOG("ZEL_Vorta_HDR_PreProcess_step0::line=%d, failed = %ld", __LINE__, 1L);
    API_LOG("ZEL_Vorta_HDR_PreProcess_step0:: failed = %ld", static_cast<long>(kNoMemory));
    ZEL_Vorta_HDR_PostProcess(handle);
    return kNoMemory;
  }
  handle->nPlatform = kPlatformCode;
  // CopyRawInfo reads this flag later: while it is set, a black level of 0 in an added frame is
  // replaced by the default of the frame's RAW format.
  handle->m_bIsPureRAW = 1;
  API_LOG("ZEL_Vorta_HDR_PreProcess_step0::hMyHandle->m_bIsPureRAW = %ld",
          static_cast<long>(handle->m_bIsPureRAW));

  // A reference into the handle, so the settings outlive this call. Fields that are not assigned
  // below, such as enable_bpc and roi_rect, keep what the handle already holds.
  BRHDR_Param& p = handle->m_brHDR_param;
  p.loglevel = 0;
  p.dumppath = nullptr;
  // The answer is ignored on purpose, since a mode without models is valid. The model fields then
  // stay as the handle has them, which is zero in a fresh one.
  GetCameraModeHeader(handle->nCameraMode, handle->nCameraState, &p);
  const int32_t aitolqModels[] = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i) p.ai_model_index_aitolq[i] = aitolqModels[i];
  const float aitolqGains[kAitolqGains] = {0.0f, 4.0f, 8.0f, 0.0f};
  for (int i = 0; i < kAitolqGains; ++i) p.aitolq_gain_list[i] = aitolqGains[i];
  p.use_tolq = 1;
  p.use_mfnr = -1;
  p.enable_skyseg = 0;
  p.camerastate = handle->nCameraState;
  p.width = handle->nWidth;
  p.height = handle->nHeight;
  p.platform = handle->nPlatform;
  p.ref_idx = -1;
  p.output_mode = 0;
  // Both properties are read on each run of this stage, so a change reaches an engine at its next
  // set-up, not while it is running.
  p.stepmask = propertyOr("vendor.morvane.vorta_hdr_stepmask", kStepMaskNone);
  p.force_mode = propertyOr("vendor.morvane.vorta_hdr_forcemode", 5);
  p.cameramode = handle->nCameraMode;

  API_LOG("hMyHandle->m_brHDR_param.loglevel = %d", p.loglevel);
  // The offset is added for the log alone: model index 7 prints as 100007, while the engine still
  // gets 7.
  API_LOG("hMyHandle->m_brHDR_param.use_hta_rgb = %d, ai_model_index_rgb[0, 1] = [%d, %d]", p.use_hta_rgb,
          p.ai_model_index_rgb[0] + kLoggedModelOffset, p.ai_model_index_rgb[1] + kLoggedModelOffset);
  API_LOG("hMyHandle->m_brHDR_param.use_mfnr = %d, use_tolq = %d, enable_bpc = %ld, enable_inputgic = %ld",
          p.use_mfnr, p.use_tolq, static_cast<long>(p.enable_bpc), static_cast<long>(p.enable_inputgic));
  API_LOG("hMyHandle->m_brHDR_param.output_mode = %d", p.output_mode);
  API_LOG("hMyHandle->m_brHDR_param.ai_model_index_aitolq[0, 1, 2, 3] = [%d, %d, %d, %d]",
          p.ai_model_index_aitolq[0], p.ai_model_index_aitolq[1], p.ai_model_index_aitolq[2],
          p.ai_model_index_aitolq[3]);
  API_LOG("hMyHandle->m_brHDR_param.aitolq_gain_list[0, 1, 2] = [%f, %f, %f]",
          static_cast<double>(p.aitolq_gain_list[0]), static_cast<double>(p.aitolq_gain_list[1]),
          static_cast<double>(p.aitolq_gain_list[2]));
  API_LOG("hMyHandle->m_brHDR_param.enable_skyseg = %ld, enable_skygic = %ld, enable_skylum = %ld",
          static_cast<long>(p.enable_skyseg), static_cast<long>(p.enable_skygic),
          static_cast<long>(p.enable_skylum));
  API_LOG("hMyHandle->m_brHDR_param.stepmask = %d, force_mode = %d", p.stepmask, p.force_mode);
  API_LOG("hMyHandle->m_brHDR_param::cameraMode = %d, camerastate = %d", p.cameramode, p.camerastate);
  API_LOG(
      "hMyHandle->m_brHDR_param::[enable_hvx = %ld, use_hta = %d, ai_work_mode = %d, ai_model_index = %d]",
      static_cast<long>(p.enable_hvx), p.use_hta, p.ai_workmode, p.ai_model_index);
  API_LOG("hMyHandle->m_brHDR_param::roi_rect = [%d, %d, %d, %d]", p.roi_rect[0], p.roi_rect[1],
          p.roi_rect[2], p.roi_rect[3]);

  Status status;
  {
    // The braces end the timer's life right after the init, which keeps the logging below out of
    // its span.
    CallTimer timer(__FILE__, "BrisenHDR_Init");
    status = BrisenHDR_Init(handle->hSNMemMgr, &handle->hAlgHandle, &p);
  }
  API_LOG(
      "BrisenHDR_Init::hMyHandle->hSNMemMgr=%p, hMyHandle->hAlgHandle = %p, i32RawWidth = %d, i32RawHeight = "
      "%d, hMyHandle->nCameraMode = %d, m_brHDR_param.camerastate = %d, tempPlatForm = %d",
      handle->hSNMemMgr, static_cast<void*>(handle->hAlgHandle), handle->nWidth, handle->nHeight,
      handle->nCameraMode, p.camerastate, kPlatformCode);
  // This comes before the status test, so it also runs after a failed init. It has to stay ahead
  // of the clean-up below, which releases the two handles it is given.
  Alg_Log::Init(handle->hAlgHandle, handle->hSNMemMgr, nullptr, &p);
  if (status != kOk) {
    API_LOG("BrisenHDR_Init line=%d, failed = %ld", __LINE__, static_cast<long>(status));
    API_LOG("ZEL_Vorta_HDR_PreProcess_step0:: failed = %ld", static_cast<long>(status));
    // The engine's own status is kept and returned after the clean-up, so the caller sees the
    // original cause.
    ZEL_Vorta_HDR_PostProcess(handle);
  }
  return status;
}

}  // namespace vorta::api
