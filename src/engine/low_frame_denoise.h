#pragma once

// The Bayer denoise of the bracket's fused low frame: in a 15-bit log domain, through the handle's
// Calmora Bayer model, with part of the noise put back by the low-frame intensities.

#include <vorta/hdr.h>

#include "engine/records.h"
#include "image/mqv/mat.h"
#include "image/mqv/stopwatch.h"
#include "runtime/base/status.h"
#include "stages/effect_param.h"
#include "stages/pixels/companding_table.h"

#include <vector>

namespace vorta {

/// The low-frame denoise thread of the camera modes that run it apart: every under-exposed frame
/// of its own copy of the bracket's records (the pixels are the bracket's) is denoised in place at
/// 14 bits, in the log domain when `raw_clm_log` is set. Failures are logged; the frames stay whole.
void t_rawclm_process(BRHDR_Handle* handle, std::vector<_tag_RAWImage> frames, int fusion_num,
                      effect_param effect, BRHDR_ProgressCallback cb, void* user);

/// Waits for the handle's GPU denoise thread (at once when none is in flight). Returns 0.
int waitAIThread(BRHDR_Handle* handle);

/// The quarter-size ghost weights of the ev-minus image in place: m becomes 255 - min(2 m, 255).
void invert_ev_minus_mask(mqv::Mat& mask);

/// The masks that the raw backfill protects, at quarter size (any may be empty).
struct LowFrameMasks {
  const mqv::Mat& portrait;
  const mqv::Mat& sky_weight;
  const mqv::Mat& ghost;
};

/// The inline denoise of the bracket's fused low frame (15-bit scale, samples within 0 .. 32767), in
/// two halves around the sky and portrait steps. start() companding, set-up and the GPU thread;
/// finish() joins it, gives the set-up back and puts part of the noise back. A failed set-up or run,
/// or an intensity outside 0 .. 100, is logged and leaves the frame valid. The destructor waits for a
/// thread still running and gives its memory back, so every exit between the halves is safe.
class LowFrameDenoise {
 public:
  /// `sw`, when given, is the caller's step timer, which takes the denoise's steps.
  LowFrameDenoise(BRHDR_Handle& handle, const effect_param& effect, int fusion_num, BRHDR_ProgressCallback cb,
                  void* user, mqv::StopWatch* sw = nullptr);
  ~LowFrameDenoise();
  LowFrameDenoise(const LowFrameDenoise&) = delete;
  LowFrameDenoise& operator=(const LowFrameDenoise&) = delete;

  /// The ev-minus image: a pool copy of the darkest frame's pixels on the 15-bit scale, and its mask
  /// from frame 1's quarter-size hard mask (empty for a two-frame bracket: 255 everywhere). Both are
  /// built only when the run dumps: the denoise itself does not read them.
  void take_ev_minus(const _tag_RAWImage& dark, const mqv::Mat& hard_mask);
  /// Part one: nothing happens for fewer than two frames or a handle without Calmora. The camera
  /// modes of the run's profile that say so run without a memory manager; the others give the module
  /// one over a pool block of 50 MiB + 4 x w x h bytes. The low frame's samples before the denoise
  /// are kept in `spent`'s pixel buffer for a bracket of three (the frame that the low frame's blend
  /// has used up), else in a pool block.
  void start(_tag_RAWImage& low, _tag_RAWImage* spent = nullptr);
  /// Part two; kOk unless the backfill fails. `scratch` (the host's output plane, w x h 16-bit) holds
  /// the backfill's masks.
  Status finish(KoviOFFSCREEN* scratch, const LowFrameMasks& masks);

 private:
  void join_and_release(mqv::StopWatch* sw = nullptr);
  void release_before();

  BRHDR_Handle& handle_;
  const effect_param& effect_;
  int fusion_num_;
  BRHDR_ProgressCallback cb_;
  void* user_;
  _tag_RAWImage* low_ = nullptr;
  _tag_RAWImage low_rec_{};
  mqv::Mat before_;
  bool before_in_pool_ = false;
  mqv::Mat ev_minus_;
  mqv::Mat ev_minus_mask_;
  bool ev_minus_taken_ = false;  // take_ev_minus found a bracket and a module to denoise with
  CompandingTables tables_;
  bool companded_ = false;
  void* block_ = nullptr;  // the manager's pool block
  void* manager_ = nullptr;
  bool started_ = false;  // from Calmoracpu_Init, with the GPU thread, until join_and_release
  mqv::StopWatch* sw_;
};

/// The half-size luminance-shading map of a grid from split_color_lum_shading: `map` becomes
/// (height / 2) x (width / 2) 16SC1, over its own memory when it already has that size and 2-byte
/// elements.
void get_lum_map(const mqv::Mat& grid, mqv::Mat& map, int width, int height);

}  // namespace vorta
