/*
 * Picks an RGB denoise model by gain, loads it on a second thread while the caller goes on, and
 * denoises a picture in place. The constructor starts the loader; run() and release() join it
 * before they read what it wrote, and the destructor falls back on release(). The context pointer
 * doubles as the success flag: it is null after a failed or unstarted set-up, and run() then
 * returns 1 without touching the picture.
 */
#include "engine/rgb_denoise.h"

#include <algorithm>
#include <climits>

#include "engine/camera_profile.h"
#include "image/mqv/log.h"
#include "image/mqv/zizirad.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {

// Entry 1 serves gains strictly below the threshold. A gain of 12 takes entry 1 under the usual
// limit of 16, but entry 0 where the profile lowers the limit to 10.
int32_t rgb_denoise_model(const BRHDR_Param& param, const CameraProfile& profile, float total_gain) {
  const float threshold = profile.has(kLowRgbGainThreshold) ? 10.0f : 16.0f;
  return total_gain < threshold ? param.ai_model_index_rgb[1] : param.ai_model_index_rgb[0];
}

// The thread gets its own copy of frame0 but only the pointer to param, so the parameter block
// must outlive the join.
RgbDenoise::RgbDenoise(BRHDR_Handle* handle, BRHDR_Param* param, const _tag_RAWImage& frame0)
    : handle_(handle) {
  // A set-up that cannot start loads no model: run() then leaves the picture as it is.
  if (!loader_.start([this, param, frame0] { rgb_clm_init(param, frame0); }))
    MQV_LOG("Calmora_Init_RGB: the set-up thread did not start; the picture stays undenoised");
}

void RgbDenoise::rgb_clm_init(BRHDR_Param* param, _tag_RAWImage frame0) {
  set_up_ = true;
  Calmora_GetDefaultParam_RGB(&param_);
  param_.iRawformat = 0;
  param_.iHeight = static_cast<uint32_t>(frame0.i32Height);
  param_.iWidth = static_cast<uint32_t>(frame0.i32Width);
  param_.iUse_hta = static_cast<uint32_t>(param->use_hta_rgb);
  const int32_t model = rgb_denoise_model(*param, handle_->run.profile, frame0.totalGain);
  param_.iModelindex = static_cast<uint32_t>(model);
  // Written from the loader thread: it may be read only after join_setup().
  param->RGBAIModel = model;
  const ModuleVersion* v = Calmora_GetVersion_RGB();
  if (v) MQV_LOG("calmora version: %s date: %s", v->Version, v->BuildDate);
  MQV_LOG("iModelindex_rgb=%d,iUse_hta_rgb=%d,iRawformat=%d", model, param->use_hta_rgb, 0);
  MQV_LOG("Calmora_Init_RGB begin");
  init_status_ = Calmora_Init_RGB(&calmora_, &param_);
  MQV_LOG("Calmora_Init_RGB end and return %d", init_status_);
  if (init_status_ != 0) {
    MQV_LOG("Calmora_Init_RGB failed and error code =%d", init_status_);
    calmora_ = nullptr;
  }
}

void RgbDenoise::join_setup() { loader_.join(); }

int32_t RgbDenoise::run(mqv::Mat& bgr, int bits) {
  join_setup();
  if (!calmora_) return 1;
  param_.iBitDepthIn = param_.iBitDepthOut = static_cast<uint32_t>(bits);
  MQV_LOG_AT(2, "Calmora_RGB use_hta = %u", param_.iUse_hta);
  MQV_LOG_AT(2, "Calmora_RGB model_index = %u", param_.iModelindex);
  mqv::ZiziRad* pool = handle_ ? handle_->ez_pool : nullptr;
  const int64_t bytes = int64_t{bgr.cols} * bgr.rows * 8;
  // Above INT32_MAX bytes no pool block is requested, and the manager gets a null buffer with the
  // clamped size. A 4000x3000 picture needs 96,000,000 bytes.
  void* buffer =
      bytes <= INT32_MAX ? mqv::ez_reuse(pool, static_cast<int32_t>(bytes), mqv::kFreeChunksOnly) : nullptr;
  param_.hMemMgr = MMemMgrCreate(buffer, static_cast<int32_t>(std::min<int64_t>(bytes, INT32_MAX)));
  MQV_LOG_AT(2, "buffer = %p, pHandle->Lp_pZCMParam_RGB->hMemMgr = %p", buffer, param_.hMemMgr);
  const int32_t status = Calmora_RGB(calmora_, &param_, reinterpret_cast<uint16_t*>(bgr.data));
  if (status != 0) MQV_LOG("Calmora_RGB failed and error code =%d; the picture stays undenoised", status);
  MMemMgrDestroy(param_.hMemMgr);
  param_.hMemMgr = nullptr;
  if (buffer) mqv::ez_free(pool, buffer);
  return status;
}

void RgbDenoise::release() {
  // The join comes first because the loader thread writes set_up_ and calmora_.
  join_setup();
  if (!set_up_) return;
  set_up_ = false;
  MQV_LOG("Calmora_UnInit_RGB begin");
  const int32_t status = Calmora_UnInit_RGB(calmora_, &param_);
  MQV_LOG("Calmora_UnInit_RGB end and return %d", status);
  calmora_ = nullptr;
}

RgbDenoise::~RgbDenoise() { release(); }

}  // namespace vorta
