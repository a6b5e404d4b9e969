#pragma once

// The multi-frame step: one full-resolution 14-bit BGR picture made from the multi-frame frames, on
// its own thread while the pipeline prepares the bracket. The step signals the hand-off once its
// result is complete, and reports a failure through its status.

#include <string>
#include <vector>

#include "engine/records.h"
#include "image/mqv/dump.h"
#include "image/mqv/mat.h"
#include "image/mqv/zizirad.h"
#include "runtime/base/status.h"
#include "runtime/base/worker_thread.h"
#include "stages/effect_param.h"

namespace vorta {

/// What one multi-frame step works on. The records are the step's own copies; pixels are shared.
struct MultiFrameJob {
  BRHDR_Handle* handle = nullptr;
  std::vector<_tag_RAWImage> frames;  ///< reference first
  int count = 0;
  _tag_ZEL_LenshadingTable lsc;  ///< the step's own copy
  BRHDR_Param* param = nullptr;
  effect_param effect{};
  mqv::Mat result;               ///< H x W 16SC3
  int32_t result_fd = 0;         ///< the result buffer's descriptor, the modules' output descriptor
  std::vector<mqv::Mat> planes;  ///< B, G, R planes (modes 2, 3) or the second BGR image (modes 4, 5)
  SYNC_SIGNAL* signal = nullptr;
  BRHDR_ProgressCallback cb = nullptr;
  void* user = nullptr;
  bool result_made = false;  ///< set by the step once `result` holds its picture
};

/// The step's own colour/luminance split of its table, made when the pipeline leaves the luminance
/// part of the shading to the steps (`lum_shading_by_pipeline` 0) and the table is enabled: the table
/// keeps its colour part, and apply() puts the luminance part on the 14-bit result.
class StepLumShading {
 public:
  StepLumShading(const effect_param& effect, _tag_ZEL_LenshadingTable& table);
  void apply(mqv::Mat& result, mqv::ZiziRad* pool) const;

 private:
  mqv::Mat grid_;
};

/// Runs the step of the handle's multi-frame mode (0 to 5); another mode answers kBadState with a log
/// line, after signalling.
Status run_multi_frame_step(MultiFrameJob& job);

/// The step on its own thread, joined at most once: by join() or on destruction. A thread that cannot
/// start is logged, signals the hand-off, leaves the result as it was and answers kBadState.
class MultiFrameStep {
 public:
  explicit MultiFrameStep(MultiFrameJob job);
  // A step nobody joined ends with its owner; its status was for that owner to read.
  ~MultiFrameStep() { static_cast<void>(join()); }
  MultiFrameStep(const MultiFrameStep&) = delete;
  MultiFrameStep& operator=(const MultiFrameStep&) = delete;

  /// Waits for the thread; the step's status.
  Status join();
  bool joined() const { return !thread_.joinable(); }
  /// After the join: the result holds the step's picture. A step stopped by the host after its
  /// result was made (modes 2 and 3, before the RGB denoise) has one too.
  bool made_picture() const { return job_.result_made; }

 private:
  MultiFrameJob job_;
  Status status_ = kOk;
  JoiningThread thread_;
};

/// Clamps every sample of a 16SC3 image to 0 .. 2^depth - 1 in place.
void rgbdata_clamp(mqv::Mat& bgr, int depth);

/// Clamps every sample of a 16SC3 image to 0 .. 2^depth - 1 in place, and copies the channels into b, g, r.
void split_rgb_and_data_clamp(mqv::Mat& bgr, mqv::Mat& b, mqv::Mat& g, mqv::Mat& r, int depth);

/// A result dump of a multi-frame step: the name is formatted into a buffer of 1024 bytes and logged at
/// level 2 ("dump name = %s"); at the dump level rows x cols x 6 bytes of `image` go to that file.
void dump_step_result(const mqv::DumpTarget& dump, const mqv::Mat& image, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// The same, to a path that mqv::dump_path built.
inline void dump_step_result(const mqv::DumpTarget& dump, const mqv::Mat& image, const std::string& path) {
  dump_step_result(dump, image, "%s", path.c_str());
}

}  // namespace vorta
