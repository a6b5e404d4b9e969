#pragma once

// The engine's stages that have GPU twins. A run holds the GPU module while OclPPGInit succeeds; each
// stage then takes its GPU form, and its CPU form when the run holds none. Once the module is held a
// failing GPU stage is the run's error, never a quiet change to the CPU.

#include <vector>

#include "engine/records.h"
#include "image/mqv/mat.h"
#include "image/mqv/stopwatch.h"
#include "runtime/base/status.h"
#include "stages/fusion/gain_map.h"
#include "stages/pixels/noise_backfill.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// Takes the GPU module for the run into handle->ocl_handle and sets handle->ocl_enable, when the
/// process has a GPU (VORTA_OPENCL); without one both stay cleared and the run stays on the CPU
/// (0). A GPU that is there but does not start is the run's error.
Status start_gpu_stages(BRHDR_Handle* handle);
/// Releases the run's module; nothing without one.
void stop_gpu_stages(BRHDR_Handle* handle);

/// The run's module, or null when its stages run on the CPU.
void* gpu_module(const BRHDR_Handle& handle);

/// A multi-frame step's own module, held for the step's scope when the run's stages are on the GPU
/// (`use_ocl` 1): a module serves one thread. status() is why it could not start.
class StepGpu {
 public:
  explicit StepGpu(int use_ocl);
  ~StepGpu();
  StepGpu(const StepGpu&) = delete;
  StepGpu& operator=(const StepGpu&) = delete;
  Status status() const { return status_; }
  void* module() const { return module_; }

 private:
  void* module_ = nullptr;
  Status status_ = kOk;
};

/// apply_digitalgain_to14b and apply_digitalgain_aitolq_to14b of one frame.
Status digital_gain_to14b(void* module, _tag_RAWImage& frame);
Status digital_gain_aitolq_to14b(void* module, _tag_RAWImage& frame);

/// The low frame's demosaic: green equilibration (threshold 0.6) of `raw` in place, then PPG into
/// `bgr` (16UC3, made when needed) with every value limited to 0 .. 2^bits - 1. `body`, when given,
/// is the pipeline body's timer: it takes the steps "low_raw_demosaic" and "channel_to_rgb".
Status low_raw_demosaic(void* module, mqv::Mat& raw, mqv::Mat& bgr, int pattern, int bits,
                        mqv::StopWatch* body = nullptr);

/// The PPG demosaic of `raw` limited to 0 .. 2^bits - 1 into the three 16-bit planes (blue, green,
/// red) of the raw frame's size, as split_rgb_and_data_clamp leaves them.
Status demosaic_to_planes(void* module, const mqv::Mat& raw, std::vector<mqv::Mat>& planes, int pattern,
                          int bits);

/// adjust_lowImg_rgb of the 15-bit low picture under the full-size mask.
Status adjust_low_rgb(void* module, mqv::Mat& bgr_low, const mqv::Mat& mask);

/// backfill_raw_noise_with_mask of the low frame, same arguments.
Status backfill_raw(void* module, const _tag_RAWImage& ori, _tag_RAWImage& den, const RawBackfill& k,
                    const mqv::Mat& masks);

/// backfill_rgb_lumnoise_channel_with_mask of `den` (16SC3) from the three noisy planes; masks.data
/// holds the face and the sky plane back to back, as the CPU form reads them.
Status backfill_rgb_channels(void* module, const std::vector<mqv::Mat>& planes, mqv::Mat& den,
                             const RgbBackfill& k, const mqv::Mat& masks);

/// backfill_rgb_lumnoise_with_mask of `den` from the noisy interleaved image `ori`, same arguments.
Status backfill_rgb(void* module, const mqv::Mat& ori, mqv::Mat& den, const RgbBackfill& k,
                    const mqv::Mat& masks);

/// bgr_scale_linearfusion_separate_down4, same arguments.
Status linear_fusion_down4(void* module, mqv::Mat& A, float sA, mqv::Mat& B, float sB, const mqv::Mat& W,
                           int n, mqv::Mat& P, float sP);

/// bgr16_to_bgr32_scale_separate_down4, same arguments; L is made 16UC3 of S's size when it is not.
Status reference_down4(void* module, mqv::Mat& S, mqv::Mat& L, float s, int n, mqv::Mat& P, float sP);

/// apply_lsc_digitalgain_to14b of one frame, or with keep_below_black its _ob form.
Status shade_to14b(void* module, _tag_RAWImage& frame, const mqv::Mat& lsc, bool keep_below_black);

/// convert_bgr_to_yuv, same arguments; the BGR image needs packed rows on the GPU.
Status output_yuv(void* module, mqv::Mat& bgr, mqv::Mat& y, mqv::Mat& uv, int src_bits, int dst_bits,
                  const float* ccm, const uint16_t* lut);

/// The fusion's hook for its final scaling on the run's module: any row layout, the result in
/// bgr_high. The planes are imported by `fds` when all five are packed and each has a descriptor.
Status final_scaling_gpu(void* module, const cv::Mat& full_gray, const cv::Mat& A, const cv::Mat& B,
                         cv::Mat& bgr_high, const cv::Mat& bgr_low, const FinalScalingFds& fds, int bgr_bits,
                         int lut_bits, float cap);

}  // namespace vorta
