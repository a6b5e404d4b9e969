/*
 * Makes the 14-bit BGR picture of a run's multi-frame frames. MultiFrameStep takes the job, and
 * its thread picks a route from the handle's `sr_mode`; the route for modes 2 and 3 is written out
 * here, the others are called. That route fills `job.result` and the three planes, signals the
 * hand-off, and only then denoises and shades the result. The status and `result_made` are plain
 * fields written by the thread, so the owner reads them after join().
 */
#include "engine/multi_frame_step.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "engine/dravik_step.h"
#include "engine/gpu_twins.h"
#include "engine/plev_step.h"
#include "engine/rgb_denoise.h"
#include "engine/tolq_step.h"
#include "image/mqv/cancel.h"
#include "image/mqv/dump.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "image/mqv/stopwatch.h"
#include "image/mqv/zizirad.h"
#include "stages/pixels/frame_demosaic.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/normalize14.h"

namespace vorta {

namespace {

constexpr int kResultBits = 14;
constexpr int kPpg = 2;
constexpr int kGreenBoostModel = 28;
constexpr float kUnitGains[3] = {1.0f, 1.0f, 1.0f};

// Frame 0 shaded, brought to 14 bits and demosaiced into the result.
Status reference_demosaic(MultiFrameJob& job) {
  _tag_RAWImage& f0 = job.frames[0];
  mqv::Mat gain(f0.i32Height, f0.i32Width, mqv::MQV_16UC1);
  lsc_resize(&job.lsc, gain, f0.bayer, f0.fWbGains);
  // Only the frame and the gain map go in, so the shaded 14-bit samples land in the frame itself,
  // where the demosaic reads them next.
  apply_lsc_digitalgain_to14b(f0, gain);
  job.param->AlgProcessMode = static_cast<int32_t>(MultiFrameMode::kReference);
  return BayerRaw_demosaic_type(f0, job.result, kPpg);
}

// Scales green by 1055/1024, about 3 %, and caps it at the 14-bit maximum: 8000 becomes 8242,
// while 16000 would give 16484 and becomes 16383. The product is formed in int, which no 16-bit
// sample can overflow here.
void boost_green(mqv::Mat& bgr) {
  mqv::parallel_for(mqv::Range(0, bgr.rows), [&](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      int16_t* p = bgr.ptr<int16_t>(y);
      for (int x = 0; x < bgr.cols; ++x)
        p[3 * x + 1] = static_cast<int16_t>(std::min((p[3 * x + 1] * 1055) >> 10, 16383));
    }
  });
}

// Modes 2 and 3: the reference (or Tolq) picture, split into planes, then the RGB denoise.
Status burst_denoise_process(MultiFrameJob& job) {
  mqv::StopWatch sw("burst_denoise_process -||");
  RgbDenoise denoise(job.handle, job.param, job.frames[0]);
  // Built before either branch reads `job.lsc`: the constructor may split the table, and the
  // branches must then shade with its colour part alone, or the luminance part would go on twice,
  // there and in lum.apply().
  const StepLumShading lum(job.effect, job.lsc);
  Status status = kOk;
  if (job.effect.b_PSL_single_frame_clm) {
    status = reference_demosaic(job);
    stopwatch_step(&sw, "BayerRaw_demosaic_type");
  } else {
    // The frames are normalised by the CPU form: the run's GPU module serves the pipeline thread.
    status = run_tolq_bgr(job.handle, job.frames, job.count, job.lsc, job.param, job.result, job.result_fd,
                          job.cb, job.user, nullptr);
  }
  stopwatch_step(&sw, "run_tolq_bgr");
  // Joined on failure too, and before the split: the denoiser was built from frame 0, whose pixels
  // the first plane may reuse.
  denoise.join_setup();
  if (status == kOk) {
    // The pipeline lays these planes over the first frames' own buffers where it has them, so the
    // split overwrites input pixels and must come after the last read of the frames.
    split_rgb_and_data_clamp(job.result, job.planes[0], job.planes[1], job.planes[2], kResultBits);
    stopwatch_step(&sw, "split_rgb_and_keep_positive");
    job.result_made = true;
  }
  // Sent on failure as well, so that a waiter is released before the return. From here on the
  // denoise rewrites `job.result`, while the planes keep the picture from before it.
  job.signal->signal();
  if (status != kOk) return status;
  const mqv::DumpTarget& dump = job.handle->run.dump;
  dump_step_result(
      dump, job.result,
      mqv::dump_path(nullptr, job.param->mf_dump_prefix, "tolq", job.result.cols, job.result.rows, "bgr16"));
  // A stop here leaves `result_made` set: the result is a whole picture, only not yet denoised.
  status = mqv::check_cancel(job.cb, job.user);
  if (status != kOk) return status;
  denoise.run(job.result, kResultBits);
  stopwatch_step(&sw, "run_calmora_rgb_lite");
  denoise.release();
  stopwatch_step(&sw, "rgb_clm_uninit");
  dump_step_result(dump, job.result,
                   mqv::dump_path(nullptr, job.param->mf_dump_prefix, "tolq_rgbcalmora", job.result.cols,
                                  job.result.rows, "bgr16"));
  lum.apply(job.result, job.handle->ez_pool);
  if (job.param->ai_model_index_rgb[0] == kGreenBoostModel) {
    boost_green(job.result);
    stopwatch_step(&sw, "scale_g");
  }
  return kOk;
}

}  // namespace

StepLumShading::StepLumShading(const effect_param& effect, _tag_ZEL_LenshadingTable& table) {
  // Either case leaves `grid_` empty, which apply() takes as nothing to do. When the pipeline
  // applies the luminance part itself, a second pass here would shade twice.
  if (effect.lum_shading_by_pipeline || !table.enable_lsc) return;
  split_color_lum_shading(&table, grid_, kUnitGains);
}

void StepLumShading::apply(mqv::Mat& result, mqv::ZiziRad* pool) const {
  if (grid_.empty()) return;
  mqv::Mat map = mqv::ez_reuse(pool, result.rows / 2, result.cols / 2, mqv::MQV_16SC1);
  lumshading_resize(grid_, map);
  apply_lsc_lum(result, map, kResultBits);
  mqv::ez_free(pool, map);
}

void rgbdata_clamp(mqv::Mat& bgr, int depth) {
  const int mask = (1 << depth) - 1;
  // The division is an integer one: 4000 x 3000 pixels give 45 stripes, and fewer than 262144
  // pixels give 0. The 64-bit product keeps a large image from overflowing.
  const double stripes = static_cast<double>(int64_t{bgr.rows} * bgr.cols / 262144);
  mqv::parallel_for(
      mqv::Range(0, bgr.rows),
      [&](const mqv::Range& r) {
        // A local bound and limit: read through the image and the closure, a store might change them,
        // and the loop would take no vector lanes.
        const int samples = 3 * bgr.cols, top = mask;
        for (int y = r.start; y < r.end; ++y) {
          int16_t* p = bgr.ptr<int16_t>(y);
          for (int x = 0; x < samples; ++x) p[x] = static_cast<int16_t>(std::clamp<int>(p[x], 0, top));
        }
      },
      stripes);
}

void split_rgb_and_data_clamp(mqv::Mat& bgr, mqv::Mat& b, mqv::Mat& g, mqv::Mat& r, int depth) {
  // Depth 14 gives 16383, so -5 becomes 0 and 17000 becomes 16383.
  const int mask = (1 << depth) - 1;
  const double stripes = static_cast<double>(int64_t{bgr.rows} * bgr.cols / 262144);
  mqv::parallel_for(
      mqv::Range(0, bgr.rows),
      [&](const mqv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          int16_t* p = bgr.ptr<int16_t>(y);
          int16_t* pb = b.ptr<int16_t>(y);
          int16_t* pg = g.ptr<int16_t>(y);
          int16_t* pr = r.ptr<int16_t>(y);
          for (int x = 0; x < bgr.cols; ++x) {
            for (int c = 0; c < 3; ++c)
              p[3 * x + c] = static_cast<int16_t>(std::clamp<int>(p[3 * x + c], 0, mask));
            // The planes take the samples just clamped in `p`, so they match the image exactly.
            // Each plane is addressed by its own row pointer and may have another pitch than the
            // image.
            pb[x] = p[3 * x];
            pg[x] = p[3 * x + 1];
            pr[x] = p[3 * x + 2];
          }
        }
      },
      stripes);
}

Status run_multi_frame_step(MultiFrameJob& job) {
  switch (static_cast<MultiFrameMode>(job.handle->sr_mode)) {
    case MultiFrameMode::kDravikLow:
    case MultiFrameMode::kDravik: return burst_denoise_process_aitolq(job);
    case MultiFrameMode::kReference:
    case MultiFrameMode::kTolq: return burst_denoise_process(job);
    case MultiFrameMode::kPlevSingle:
    case MultiFrameMode::kPlev: return burst_denoise_process_tolqclm_streamline(job);
    default: break;
  }
  // No route ran to signal the hand-off, so it is done here before the error is returned.
  job.signal->signal();
  MQV_LOG("multi-frame mode %d not supported", job.handle->sr_mode);
  return kBadState;
}

MultiFrameStep::MultiFrameStep(MultiFrameJob job) : job_(std::move(job)) {
  // A step that ends before its hand-off still releases the body's wait; one that signalled is not
  // signalled again.
  const bool started = thread_.start([this] {
    status_ = run_multi_frame_step(job_);
    job_.signal->signal();
  });
  if (started) return;
  MQV_LOG("multi-frame step: the thread did not start");
  // Set before the signal, so that whoever it wakes finds the failure already recorded.
  status_ = kBadState;
  job_.signal->signal();
}

Status MultiFrameStep::join() {
  // The wait comes first: the thread writes `status_`, and reading it earlier would race with that
  // write.
  thread_.join();
  return status_;
}

void dump_step_result(const mqv::DumpTarget& dump, const mqv::Mat& image, const char* format, ...) {
  char name[1024];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(name, sizeof name, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole name needs, so 1024 or more means it was cut; such a
  // name is dropped rather than written to a wrong path.
  if (n < 0 || n >= static_cast<int>(sizeof name)) return;
  MQV_LOG_AT(2, "dump name = %s", name);
  // Six bytes are three 16-bit samples a pixel. The block is read in one piece from `data`, so the
  // rows must follow each other without padding.
  if (dump.dumps()) mqv::dump_data(name, image.data, image.rows * image.cols * 6);
}

}  // namespace vorta
