#pragma once

// The records that the camera API and the engine share: the parameter block that the API fills and
// the engine partly writes back, the engine handle that lives from init to uninit, the values that
// one run derives from its burst, and the small records of a run's buffers and hand-off.

#include <vorta/hdr.h>
#include <vorta/kovi.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/calmora_gpu_thread.h"
#include "engine/camera_profile.h"
#include "engine/module_contexts.h"
#include "image/mqv/dump.h"
#include "image/mqv/zizirad.h"
#include "stages/effect_param.h"
#include "stages/raw/raw_image.h"
#include "stages/tuning_param.h"

namespace vorta {

inline constexpr int kGammaCapacity = 1024;  ///< Points of the host's output tone curve.
inline constexpr int kMaxFaces = 4;
inline constexpr int kMultiFrameModes = 6;  ///< Multi-frame modes 0 to 5.
inline constexpr int kAitolqGains = 4;

/// The host's output tone curve: n points, or one list of n values in `gamma_table_x` when
/// `gamma_table_y`[1] is 0; no points selects the built-in curve.
struct GammaTable {
  int32_t gamma_table_len = 0;
  uint16_t gamma_table_x[kGammaCapacity] = {};
  uint16_t gamma_table_y[kGammaCapacity] = {};
};

/// What the multi-frame step ran, as the API reports it.
enum class MultiFrameMode : int32_t {
  kDravikLow = 0,   ///< Bayer super-resolution, one frame per exposure
  kDravik = 1,      ///< Bayer super-resolution of six EV 0 frames
  kReference = 2,   ///< the reference frame demosaiced, then RGB denoise
  kTolq = 3,        ///< multi-frame super-resolution, then RGB denoise
  kPlevSingle = 4,  ///< Plev from a single frame
  kPlev = 5,        ///< Plev block fusion and denoise
};

/// Modes up to kTolq leave three colour planes for the RGB backfill; the Plev modes leave a second,
/// merely fused BGR picture instead.
constexpr bool leaves_colour_planes(int32_t sr_mode) {
  return sr_mode <= static_cast<int32_t>(MultiFrameMode::kTolq);
}

/// `force_mode`'s value that lets the engine choose the multi-frame mode.
inline constexpr int32_t kChooseMultiFrameMode = -1;

/// How the host ordered the burst (`input_mode`), named for what the engine does with each layout.
/// 5 to 8 take the same frames as 0 to 3 without the lux-bound multi-frame cap.
enum class InputMode : int32_t {
  kTopByDistance = 0,                   ///< the top EV group by distance to its middle frame
  kTopByDistancePenalised = 1,          ///< as 0, its two leading candidates penalised for blur
  kLastFirstByGain = 2,                 ///< the top group's last frame first or last, by gain and shutter
  kMiddleReference = 3,                 ///< a fixed order with the middle frame as reference
  kHostReference = 4,                   ///< ordered by shutter around the host's reference (portrait)
  kTopByDistanceUncapped = 5,           ///< as 0, without the cap
  kTopByDistancePenalisedUncapped = 6,  ///< as 1, without the cap
  kLastFirstByGainUncapped = 7,         ///< as 2, without the cap
  kMiddleReferenceUncapped = 8,         ///< as 3's order, without the cap or the dark merge
  kFast = 9,                            ///< the short pipeline, three frames are enough
  kTopGroupOnly = 10,                   ///< 10 to 13: the top group alone, rescaled by its ADRC gains
};
inline constexpr int32_t kInputModes = 14;  ///< input modes 0 to 13

/// `output_mode`: what the host's output image receives.
enum class OutputMode : int32_t {
  kP010 = 0,              ///< the tone-curved picture as 10-bit P010
  kBayer = 1,             ///< the picture turned back into a Bayer plane
  kModuleBayerFirst = 2,  ///< 2 and 3: the Plev module itself aligns for a Bayer output
  kModuleBayerLast = 3,
};

/// `scene_mode` values that change the effect.
enum class SceneMode : int32_t {
  kNoDroInverse = 2,  ///< turns the dynamic-range optimisation's inverse strength off (flagged modes)
  kSharpened = 5,     ///< raises the sharpening to 60
};

/// The pipeline body's debug stop points (`stepmask`); every other value runs the whole body.
inline constexpr int32_t kStepMaskNone = -1;           ///< the default: no stop
inline constexpr int32_t kStepMaskMultiFrameOnly = 1;  ///< the multi-frame result is the picture
inline constexpr int32_t kStepMaskAfterBackfill = 2;   ///< the picture once the RGB noise is backfilled
inline constexpr int32_t kStepMaskSerial = 99;  ///< the multi-frame step ends before the bracket is shaded

/// The work mode from which on the handle sets up the Calmora Bayer denoise.
inline constexpr int32_t kBayerDenoiseWorkMode = 1;

/// The engine's parameter block, one per API handle. The API writes the defaults and the per-shot
/// fields; the engine writes back the fields marked "out".
struct BRHDR_Param {
  int32_t loglevel = 0;        ///< 1 information, 2 timing and detail, 3 AI dumps, 6 image dumps
  int32_t ai_workmode = 0;     ///< 0 to 2; 1 or more sets up the Calmora Bayer denoise
  int32_t ai_model_index = 0;  ///< Calmora Bayer model; negative: derived from the camera mode
  int64_t enable_hvx = 0;
  int32_t use_hta = 0;
  int32_t use_tolq = 1;  ///< the handle's first multi-frame mode
  int32_t use_mfnr = -1;
  int64_t enable_bpc = 0;
  int64_t enable_inputgic = 0;
  int64_t enable_skygic = 0;
  int64_t enable_skyseg = 0;
  int64_t enable_skylum = 0;
  int32_t camerastate = 0;
  int32_t cameramode = 0;  ///< keys every per-camera-mode rule of the engine
  int32_t width = 0;
  int32_t height = 0;
  int32_t platform = 4;
  const char* dumppath = nullptr;  ///< debug dump folder
  const char* dumpname = nullptr;  ///< debug dump file prefix

  /// 1: the host's or the table's effect values are taken (ZEL_VORTA_HDR_EFFECT_AUTO words excepted);
  /// 0: the ISO tuning chooses all of them.
  int64_t use_outer_param = 0;
  VortaHdrEffectValues outer_values = {};

  int32_t scene_mode = 0;
  /// The face list: a count of at most kMaxFaces (negative means none), host rects and orientations.
  faceInfo faces;
  _tag_ZEL_LenshadingTable lscTable;
  GammaTable gammaTable;
  int32_t ai_model_index_rgb[2] = {};
  int32_t use_hta_rgb = 0;
  char mf_dump_prefix[1024] = {};
  int32_t tuned_source_flag = 0;
  int32_t input_mode = 0;  ///< an InputMode: the burst's layout
  int32_t dataZoomMode = 0;
  int32_t roi_rect[4] = {};
  int32_t ai_model_index_aitolq[4] = {0, 1, 2, 3};
  float aitolq_gain_list[kAitolqGains] = {0.0f, 4.0f, 8.0f, 0.0f};
  int32_t output_mode = 0;           ///< an OutputMode
  int32_t stepmask = kStepMaskNone;  ///< debug stop points of the pipeline body (the kStepMask values)
  int32_t force_mode = 5;            ///< a MultiFrameMode, or kChooseMultiFrameMode
  float fFaceLightRatio = 0;
  Tuning_Param tuning_param = {};

  __tag_rect out_rect = {};  ///< out: the valid part of the output
  int32_t ref_idx = -1;      ///< in: the host's reference or -1; out: the one taken
  int32_t output_fd = -1;
  KoviOFFSCREEN* pSmallLinearGray = nullptr;  ///< optional linear gray outputs
  KoviOFFSCREEN* pFullLinearGray = nullptr;
  int32_t RGBAIModel = 0;      ///< out: the RGB denoise model
  int32_t sr_mode = 0;         ///< out: the multi-frame mode of the run
  int32_t AlgProcessMode = 0;  ///< out: what the multi-frame step ran
};

struct BRHDR_Handle;

/// What one run derives from its burst and hands to every stage. It lives in the handle, so runs on
/// different handles never see each other's values.
struct RunGlobals {
  CameraProfile profile;    ///< the row of the run's camera mode (`cameramode`), looked up once
  mqv::DumpTarget dump;     ///< the run's dump folder, prefix and log level
  int32_t lux_index = 0;    ///< of the frame with the largest EV
  float total_gain = 1.0f;  ///< of the frame with the largest EV
  float isp_gain = 1.0f;
  float low_total_gain = 1.0f;  ///< of the frame with the smallest EV
  float low_isp_gain = 1.0f;
  int32_t rotation = 0;  ///< of the last frame
  BRHDR_Param* param = nullptr;
  BRHDR_Handle* handle = nullptr;
};

/// The engine handle: what lives longer than one shot. Each module context has its owner here,
/// which releases it with the module's routine (BrisenHDR_Uninit in its order, or the handle's
/// destruction when an exit came first); the routes that use a context hold its record.
struct BRHDR_Handle {
  CalmoraContext calmora;            ///< Calmora Bayer denoise context (ai_workmode >= 1)
  CalmoraParamRecord calmora_param;  ///< its parameter record
  // The Orbel block, its manager and the context over it, declared in that order so that a handle
  // that goes without its teardown releases the context, then the manager, then the block.
  OrbelBlock orbel_block;  ///< the 8 MiB block under orbel_mem_mgr
  OrbelMemMgr orbel_mem_mgr;
  OrbelContext orbel;  ///< scene segmentation context
  uint32_t orbel_mode = 0;
  int32_t ai_workmode = 0;
  int64_t enable_hvx = 0;
  int32_t sr_mode = 0;  ///< multi-frame mode of the current run
  TolqRecord tolq;      ///< Tolq run record, held from tolq_init to tolq_uninit
  DravikRecord dravik;  ///< Dravik run record, held for one multi-frame step of modes 0 and 1
  mqv::ZiziRad* ez_pool = nullptr;
  int32_t force_mode = 5;
  LunqContext lunq;        ///< portrait segmentation context
  int32_t ocl_enable = 0;  ///< 1 while a GPU demosaic context is held
  uint32_t* ion_handle = nullptr;
  GpuDemosaicContext ocl_handle;        ///< the run's GPU demosaic context
  CalmoraGpuThread gpu_denoise_thread;  ///< the one Calmora run in flight, until waitAIThread
  RunGlobals run;
};

/// One shared buffer of a run.
struct ion_buf {
  uint8_t* ptr = nullptr;
  int32_t size = 0;
  int32_t fd = -1;
  int32_t index = -1;
};

/// The hand-off between the pipeline body and the multi-frame step: signalled once, on whichever path
/// the step ends.
struct SYNC_SIGNAL {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  /// Releases the waiters; a later call changes nothing.
  void signal() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (done) return;
      done = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

/// Fills the run's values from its burst (frames holds at least one frame).
void set_run_globals(BRHDR_Handle* handle, const std::vector<_tag_RAWImage>& frames, BRHDR_Param* param);

/// Logs the run's inputs at level 1.
int param_log(void* mem_mgr, const BRHDR_Handle* handle, const std::vector<_tag_RAWImage>& frames, int fnum,
              const BRHDR_Param* param, const KoviOFFSCREEN* out);

}  // namespace vorta
