/*
 * Routes the engine's stages to a GPU or a CPU form: a null module picks the CPU form, a held one
 * the OpenCL form, whose error goes back to the caller. start_gpu_stages puts the run's module in
 * the handle, gpu_module lends it to the stages until stop_gpu_stages closes it, and StepGpu holds
 * a separate module for one multi-frame step. Most GPU calls get bare pointers without row steps,
 * so padded images go through a packed copy whose results are copied back after the call.
 * final_scaling_gpu differs: it has no CPU branch.
 */
#include "engine/gpu_twins.h"

#include <opencv2/core.hpp>

#include "engine/multi_frame_step.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "runtime/opencl/runtime.h"
#include "stages/gpu/hdr_gpu.h"
#include "stages/pixels/channel_mosaic.h"
#include "stages/raw/bayer.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/gamma_lut.h"
#include "stages/raw/linear_fusion_scale.h"
#include "stages/raw/normalize14.h"
#include "stages/raw/yuv_output.h"

namespace vorta {
namespace {

// Both routes of low_raw_demosaic pass this same threshold, so that the choice of route does not
// change the tuning.
constexpr float kLowEquilibrate = 0.6f;
// Selects the demosaic type in makeDemosaic, so that the CPU route matches ppg_demosaic_ocl.
constexpr int kPpg = 2;
// Inclusive upper bound of a backfill's base intensity; a base outside 0 .. 100 goes to the CPU
// form to be refused.
constexpr int kMaxIntensity = 100;

OclPPGModule* module_of(void* module) { return static_cast<OclPPGModule*>(module); }

// The GPU stages take packed rows: the caller's image when its rows are packed, else a packed copy
// that write_back() returns to it.
class Packed {
 public:
  // A packed image is shared, not copied, so the GPU call then works on the caller's own pixels.
  // For a padded one packed_ is emptied first: otherwise copyTo would find a fitting destination,
  // the padded buffer itself, and keep its row gaps.
  explicit Packed(const mqv::Mat& image) : image_(image), packed_(image) {
    if (!image.isContinuous()) {
      packed_ = mqv::Mat();
      image.copyTo(packed_);
    }
  }
  template <typename T>
  T* data() const {
    return packed_.ptr<T>();
  }
  // Equal data pointers mean the stage already worked in the caller's buffer. Callers get here
  // only after their GPU call succeeded, so after a failure a padded image keeps the samples it
  // had.
  void write_back() {
    if (packed_.data != image_.data) packed_.copyTo(image_);
  }

 private:
  mqv::Mat image_;
  mqv::Mat packed_;
};

cv::Mat packed(const cv::Mat& image) { return image.isContinuous() ? image : image.clone(); }

// The engine's frames may be private copies that still carry the host's descriptor: its stages
// copy to the device rather than import memory they cannot vouch for.
template <typename Stage>
Status copied(_tag_RAWImage& frame, Stage stage) {
  // The descriptor is hidden for the length of the call and put back whatever status the stage
  // returns, so the host still finds it in its frame.
  const int32_t fd = frame.fd;
  frame.fd = 0;
  const Status status = stage(frame);
  frame.fd = fd;
  return status;
}

}  // namespace

// The flag and the old module are cleared first, so a handle used for an earlier run cannot carry
// its GPU state into this one, whichever return is taken.
Status start_gpu_stages(BRHDR_Handle* handle) {
  handle->ocl_enable = 0;
  handle->ocl_handle.close();
  int status = 0;
  OclPPGModule* module = OclPPGInit(&status);
  MQV_LOG_AT(2, "ocl_init status = %d", status);
  if (status != kOk) {
    // Released before the status is sorted, so neither the CPU fallback nor the error return
    // leaves a module behind.
    OclPPGUnInit(module);
    // No library, platform or GPU: the stages take their CPU forms.
    if (status == cl::kNoLibrary || status == cl::kNoPlatform || status == cl::kNoDevice) return kOk;
    // A GPU is present but failed: ocl_enable stays 0 and the caller gets the error instead of the
    // CPU fallback.
    MQV_LOG_AT(2, "ocl_init error = %d", status);
    return status;
  }
  handle->ocl_enable = 1;
  handle->ocl_handle.reset(module);
  MQV_LOG_AT(2, "pHandle->ocl_handle=%p", static_cast<void*>(handle->ocl_handle.get()));
  return kOk;
}

void stop_gpu_stages(BRHDR_Handle* handle) {
  // The flag says the run held a GPU and stays so until the next run starts; without its module no
  // stage takes the GPU.
  handle->ocl_handle.close();
}

void* gpu_module(const BRHDR_Handle& handle) {
  // Both conditions matter: after stop_gpu_stages the flag can still be 1 while the handle no
  // longer holds a module.
  return handle.ocl_enable == 1 ? handle.ocl_handle.get() : nullptr;
}

StepGpu::StepGpu(int use_ocl) {
  // Without the GPU the step keeps a null module and status kOk, which sends its stages to their
  // CPU forms.
  if (use_ocl != 1) return;
  int status = 0;
  OclPPGModule* module = OclPPGInit(&status);
  MQV_LOG_AT(2, "ocl_init status = %d", status);
  if (status != kOk) {
    MQV_LOG_AT(2, "ocl_init error = %d", status);
    OclPPGUnInit(module);
    // Unlike start_gpu_stages, a missing library or device is an error here too, because use_ocl 1
    // says the run already had a GPU. The caller has to check status() before using module(): it
    // is null after a failure, and a stage would read that as the CPU route.
    status_ = status;
    return;
  }
  module_ = module;
}

StepGpu::~StepGpu() {
  if (module_) OclPPGUnInit(module_of(module_));
}

Status digital_gain_to14b(void* module, _tag_RAWImage& frame) {
  if (!module) {
    apply_digitalgain_to14b(frame);
    return kOk;
  }
  // The frame is changed through the reference that copied() passes on, with its descriptor set to
  // 0 meanwhile.
  return copied(frame, [&](_tag_RAWImage& f) { return apply_digitalgain_to14b_ocl(module_of(module), f); });
}

Status digital_gain_aitolq_to14b(void* module, _tag_RAWImage& frame) {
  if (!module) {
    apply_digitalgain_aitolq_to14b(frame);
    return kOk;
  }
  return copied(frame,
                [&](_tag_RAWImage& f) { return apply_digitalgain_aitolq_to14b_ocl(module_of(module), f); });
}

Status low_raw_demosaic(void* module, mqv::Mat& raw, mqv::Mat& bgr, int pattern, int bits,
                        mqv::StopWatch* body) {
  const int w = raw.cols;
  const int h = raw.rows;
  if (!module) {
    mqv::StopWatch sw("low_raw_demosaic");
    {
      // Given back before the demosaic, which reads only the equilibrated mosaic.
      mqv::Mat scratch(h, (w + 1) / 2, mqv::MQV_16UC1);
      // The scratch image has half the mosaic's columns, rounded up so that an odd width fits: 5
      // columns need 3.
      raw_engine::green_equilibrate(raw, scratch, kLowEquilibrate, pattern);
    }
    stopwatch_step(&sw, "green_equilibrate");
    raw_engine::makeDemosaic(raw, bgr, pattern, kPpg, bits);
    stopwatch_step(&sw, "BayerRaw_demosaic_type");
    // The CPU demosaic writes the BGR image itself: the merge step has no work here.
    stopwatch_step(body, "low_raw_demosaic");
    stopwatch_step(body, "channel_to_rgb");
    return kOk;
  }
  mqv::StopWatch sw("low_raw_demosaic_gpu");
  Packed samples(raw);
  // The mask keeps the pattern within 0 .. 3, so that it can also index kBayerFilterWords below; a
  // pattern of 6 is taken as 2.
  RETURN_IF_ERROR(green_equilibrate_ocl(module_of(module), samples.data<uint16_t>(), 0, w, h, nullptr, 0,
                                        pattern & 3, kLowEquilibrate));
  // The demosaic below reads the packed samples either way; this copy gives the caller's raw the
  // equilibrated values, as the CPU route does by working in place.
  samples.write_back();
  stopwatch_step(&sw, "green_equilibrate");
  // The frames and planes here are plain memory: every shared-buffer descriptor is 0.
  MQV_LOG("gic_fd=%d", 0);
  MQV_LOG("channel_fd=[%d,%d,%d]", 0, 0, 0);
  const std::vector<mqv::Mat> planes = {mqv::Mat(h, w, mqv::MQV_16UC1), mqv::Mat(h, w, mqv::MQV_16UC1),
                                        mqv::Mat(h, w, mqv::MQV_16UC1)};
  // The order is blue, green, red, the same as in demosaic_to_planes, and the merge relies on it
  // to build a BGR image.
  void* const plane_data[3] = {planes[0].data, planes[1].data, planes[2].data};
  const int no_fds[3] = {0, 0, 0};
  RETURN_IF_ERROR(ppg_demosaic_ocl(module_of(module), samples.data<uint16_t>(), 0, plane_data, no_fds, w, h,
                                   kBayerFilterWords[pattern & 3], bits));
  stopwatch_step(&sw, "demosaic_ppg_channel");
  stopwatch_step(body, "low_raw_demosaic");
  mqv::StopWatch merge("channel_to_bgr");
  // The merge takes no module: it works on the planes once the demosaic has filled them, and is
  // timed as a step of its own.
  RETURN_IF_ERROR(merge_channel_to_rgb(planes, bgr));
  stopwatch_step(&merge, "channel_to_bgr");
  stopwatch_step(body, "channel_to_rgb");
  return kOk;
}

Status demosaic_to_planes(void* module, const mqv::Mat& raw, std::vector<mqv::Mat>& planes, int pattern,
                          int bits) {
  // The caller supplies a vector of at least three planes, since elements 0 to 2 are used on both
  // routes. The GPU route also needs them allocated at the raw frame's size with 16-bit samples,
  // because it passes only their pointers.
  if (!module) {
    mqv::Mat bgr(raw.rows, raw.cols, mqv::MQV_16SC3);
    raw_engine::makeDemosaic(raw, bgr, pattern, kPpg, bits);
    split_rgb_and_data_clamp(bgr, planes[0], planes[1], planes[2], bits);
    return kOk;
  }
  // The raw samples are input only, so this copy is not written back; the three planes are.
  Packed samples(raw);
  Packed blue(planes[0]), green(planes[1]), red(planes[2]);
  void* const plane_data[3] = {blue.data<uint16_t>(), green.data<uint16_t>(), red.data<uint16_t>()};
  const int no_fds[3] = {0, 0, 0};
  RETURN_IF_ERROR(ppg_demosaic_ocl(module_of(module), samples.data<uint16_t>(), 0, plane_data, no_fds,
                                   raw.cols, raw.rows, kBayerFilterWords[pattern & 3], bits));
  blue.write_back();
  green.write_back();
  red.write_back();
  return kOk;
}

Status adjust_low_rgb(void* module, mqv::Mat& bgr_low, const mqv::Mat& mask) {
  constexpr int kLowBits = 15;
  if (!module) {
    adjust_lowImg_rgb(bgr_low, mask);
    return kOk;
  }
  // Only the picture's size is passed on, so the mask must have the same rows and columns. The
  // mask is input and is not written back.
  Packed image(bgr_low);
  Packed weights(mask);
  RETURN_IF_ERROR(adjust_lowImg_rgb_ocl(module_of(module), image.data<uint16_t>(), 0, bgr_low.cols,
                                        bgr_low.rows, kLowBits, weights.data<uint8_t>(), 0));
  image.write_back();
  return kOk;
}

Status backfill_raw(void* module, const _tag_RAWImage& ori, _tag_RAWImage& den, const RawBackfill& k,
                    const mqv::Mat& masks) {
  // What the CPU form refuses (with its log line) it refuses on either route.
  const bool fits = k.base >= 0 && k.base <= kMaxIntensity && valid_pattern(ori.bayer) && ori.data &&
                    den.data && masks.data && ori.i32Width == den.i32Width && ori.i32Height == den.i32Height;
  // Refused input takes the CPU form even when a module is held, so the log line and the status
  // are the same on both routes.
  if (!module || !fits) return backfill_raw_noise_with_mask(ori, den, k, masks);
  // Row steps as the CPU form reads them: shorter than a row means packed.
  auto step = [&](const _tag_RAWImage& f) { return f.step >= 2 * f.i32Width ? f.step / 2 * 2 : 0; };
  // Steps are in bytes, rounded down to whole 16-bit samples. For a width of 4000, a step of 8193
  // becomes 8192, while 7000, less than the 8000 bytes of a row, becomes 0 for packed.
  return backfill_raw_noise_with_mask_ocl(module_of(module), ori.data, 0, step(ori), den.data, 0, step(den),
                                          den.i32Width, den.i32Height, k.base, k.face, k.sky, k.ghost,
                                          masks.data, 0);
}

Status backfill_rgb_channels(void* module, const std::vector<mqv::Mat>& planes, mqv::Mat& den,
                             const RgbBackfill& k, const mqv::Mat& masks) {
  // What the CPU form refuses (with its log line) it refuses on either route.
  bool fits = k.base >= 0 && k.base <= kMaxIntensity && planes.size() == 3 && den.elemSize() == 6 &&
              masks.data != nullptr && k.bits >= 1 && k.bits <= 15;
  // An element size of 2 is one 16-bit sample per pixel, and 6 in den is three. A single plane
  // that differs in size or type clears fits for good and sends the call to the CPU form.
  for (const mqv::Mat& p : planes)
    fits = fits && p.rows == den.rows && p.cols == den.cols && p.elemSize() == 2;
  if (!module || !fits) return backfill_rgb_lumnoise_channel_with_mask(planes, den, k, masks);
  Packed result(den);
  Packed blue(planes[0]), green(planes[1]), red(planes[2]);
  void* const noisy[3] = {blue.data<int16_t>(), green.data<int16_t>(), red.data<int16_t>()};
  const int no_fds[3] = {0, 0, 0};
  // The masks go as one pointer without a step, so the face and sky planes must follow each other
  // without gaps at den's size.
  RETURN_IF_ERROR(backfill_rgb_lumnoise_channel_with_mask_ocl(module_of(module), noisy, no_fds,
                                                              result.data<uint16_t>(), 0, den.cols, den.rows,
                                                              k.bits, k.base, k.face, k.sky, masks.data, 0));
  result.write_back();
  return kOk;
}

Status backfill_rgb(void* module, const mqv::Mat& ori, mqv::Mat& den, const RgbBackfill& k,
                    const mqv::Mat& masks) {
  // The limit of 15 bits matches the signed samples handed over below: 2^15 - 1 = 32767 is the
  // largest value an int16_t holds.
  const bool fits = k.base >= 0 && k.base <= kMaxIntensity && den.elemSize() == 6 && ori.elemSize() == 6 &&
                    ori.rows == den.rows && ori.cols == den.cols && masks.data != nullptr && k.bits >= 1 &&
                    k.bits <= 15;
  if (!module || !fits) return backfill_rgb_lumnoise_with_mask(ori, den, k, masks);
  // den is both input and result: its packed copy starts with the denoised pixels and is copied
  // back afterwards, while ori is only read.
  Packed result(den);
  Packed noisy(ori);
  RETURN_IF_ERROR(backfill_rgb_lumnoise_with_mask_ocl(module_of(module), noisy.data<int16_t>(), 0,
                                                      result.data<uint16_t>(), 0, den.cols, den.rows, k.bits,
                                                      k.base, k.face, k.sky, masks.data, 0));
  result.write_back();
  return kOk;
}

Status linear_fusion_down4(void* module, mqv::Mat& A, float sA, mqv::Mat& B, float sB, const mqv::Mat& W,
                           int n, mqv::Mat& P, float sP) {
  if (!module) {
    bgr_scale_linearfusion_separate_down4(A, sA, B, sB, W, n, P, sP);
    return kOk;
  }
  // Only A's size is passed for A, B and W, so B must match A; the preview P has its own size. A,
  // B and P are copied back, the weights are not.
  Packed low(A), high(B), weights(W), preview(P);
  RETURN_IF_ERROR(bgr_scale_linearfusion_separate_down4_ocl(
      module_of(module), low.data<uint16_t>(), 0, high.data<uint16_t>(), 0, A.cols, A.rows,
      weights.data<uint8_t>(), 0, n, preview.data<uint8_t>(), 0, preview_gamma_lut.data(), P.cols, P.rows, sA,
      sB, sP));
  low.write_back();
  high.write_back();
  preview.write_back();
  return kOk;
}

Status reference_down4(void* module, mqv::Mat& S, mqv::Mat& L, float s, int n, mqv::Mat& P, float sP) {
  // Done before the routes part, and before Packed takes L's data pointer, which a later create()
  // could leave pointing at a replaced buffer. An L of S's size with 6 bytes per pixel keeps its
  // buffer.
  if (L.rows != S.rows || L.cols != S.cols || L.elemSize() != 6) L.create(S.rows, S.cols, mqv::MQV_16UC3);
  if (!module) {
    bgr16_to_bgr32_scale_separate_down4(S, L, s, n, P, sP);
    return kOk;
  }
  Packed source(S), low(L), preview(P);
  RETURN_IF_ERROR(bgr16_to_bgr32_scale_separate_down4_ocl(
      module_of(module), source.data<int16_t>(), 0, low.data<uint16_t>(), 0, S.cols, S.rows, n,
      preview.data<uint8_t>(), 0, preview_gamma_lut.data(), P.cols, P.rows, s, sP));
  source.write_back();
  low.write_back();
  preview.write_back();
  return kOk;
}

Status shade_to14b(void* module, _tag_RAWImage& frame, const mqv::Mat& lsc, bool keep_below_black) {
  // keep_below_black picks between two functions on the CPU, but is an argument of the single GPU
  // form.
  if (!module) {
    if (keep_below_black)
      apply_lsc_digitalgain_to14b_ob(frame, lsc);
    else
      apply_lsc_digitalgain_to14b(frame, lsc);
    return kOk;
  }
  // The map's rows, in 16-bit values, as the frame's rows are given by its step.
  return copied(frame, [&](_tag_RAWImage& f) {
    return apply_lsc_digitalgain_to14b_ocl(module_of(module), f, lsc.ptr<int16_t>(), 0,
                                           static_cast<uint32_t>(lsc.step / 2), keep_below_black);
  });
}

Status output_yuv(void* module, mqv::Mat& bgr, mqv::Mat& y, mqv::Mat& uv, int src_bits, int dst_bits,
                  const float* ccm, const uint16_t* lut) {
  if (!module) {
    convert_bgr_to_yuv(bgr, y, uv, src_bits, dst_bits, ccm, lut);
    return kOk;
  }
  Packed image(bgr);
  // Only the BGR image needs packing: y and uv are passed with their row steps, turned from bytes
  // into 16-bit values (8192 becomes 4096), so they may be padded. Both must be allocated
  // beforehand, since only their pointers go in. The depth test tells the stage whether the BGR
  // samples are signed.
  RETURN_IF_ERROR(convert_bgr_to_yuv_ocl(module_of(module), image.data<uint16_t>(), 0,
                                         bgr.depth() == mqv::MQV_16S, bgr.cols, bgr.rows, y.ptr<uint16_t>(),
                                         0, static_cast<uint32_t>(y.step / 2), uv.ptr<uint16_t>(), 0,
                                         static_cast<uint32_t>(uv.step / 2), src_bits, dst_bits, ccm, lut));
  image.write_back();
  return kOk;
}

Status final_scaling_gpu(void* module, const cv::Mat& full_gray, const cv::Mat& A, const cv::Mat& B,
                         cv::Mat& bgr_high, const cv::Mat& bgr_low, const FinalScalingFds& fds, int bgr_bits,
                         int lut_bits, float cap) {
  // A plane that has to be packed is a copy outside its buffer: its descriptor no longer names it.
  const auto in_place = [](const cv::Mat& plane, int32_t fd) { return plane.isContinuous() ? fd : 0; };
  // A descriptor of 0 marks plain memory, so a single padded plane is enough to keep the five from
  // all being imported.
  const FinalScalingFds reached{.full_gray = in_place(full_gray, fds.full_gray),
                                .A = in_place(A, fds.A),
                                .B = in_place(B, fds.B),
                                .bgr_high = in_place(bgr_high, fds.bgr_high),
                                .bgr_low = in_place(bgr_low, fds.bgr_low)};
  // A padded bgr_high is cloned with its present content, a packed one is shared.
  cv::Mat high = packed(bgr_high);
  RETURN_IF_ERROR(scale_to_final_rgb14_gpu(module, packed(full_gray), packed(A), packed(B), high,
                                           packed(bgr_low), reached, bgr_bits, lut_bits, cap));
  // Differing pointers mean that high is a clone; bgr_high has its size and type, so the copy
  // fills the existing buffer, padding aside.
  if (high.data != bgr_high.data) high.copyTo(bgr_high);
  return kOk;
}

}  // namespace vorta
