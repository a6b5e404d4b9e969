#pragma once

// The RGB denoise of the multi-frame result: the model loads on a thread of its own while the
// result is made, runs in place on the result, and is released when the scope ends.

#include "engine/records.h"
#include "image/mqv/mat.h"
#include "modules/calmora/calmora_rgb.h"
#include "runtime/base/worker_thread.h"

namespace vorta {

class RgbDenoise {
 public:
  /// Starts loading the model chosen by frame0's total gain.
  RgbDenoise(BRHDR_Handle* handle, BRHDR_Param* param, const _tag_RAWImage& frame0);
  ~RgbDenoise();
  RgbDenoise(const RgbDenoise&) = delete;
  RgbDenoise& operator=(const RgbDenoise&) = delete;

  /// Waits for the model's set-up to end.
  void join_setup();
  /// Releases the model and the parameter block, once, also after a set-up that failed; the
  /// destructor does it when this was not called.
  void release();

  /// Denoises the 16SC3 image in place at `bits`, the module working in a memory manager over a pool
  /// block of cols x rows x 8 bytes made for the call. A failed set-up or run is logged and leaves the
  /// image as it is. Returns the module's status (1 when no model was loaded).
  int32_t run(mqv::Mat& bgr, int bits);

 private:
  void rgb_clm_init(BRHDR_Param* param, _tag_RAWImage frame0);

  BRHDR_Handle* handle_;
  ZCMParam_RGB param_{};
  void* calmora_ = nullptr;
  int32_t init_status_ = 0;
  bool set_up_ = false;  ///< the set-up ran: release() ends it, also when it failed
  JoiningThread loader_;
};

/// The RGB model of a shot: the low-gain model below total gain 16 (10 in the camera modes whose
/// profile says so), as the parameter block names them: a block that names none runs model 0.
int32_t rgb_denoise_model(const BRHDR_Param& param, const CameraProfile& profile, float total_gain);

}  // namespace vorta
