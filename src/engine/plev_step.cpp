#include "engine/plev_step.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <vector>

#include "engine/gpu_twins.h"
#include "engine/module_setup.h"
#include "engine/rgb_denoise.h"
#include "engine/trace.h"
#include "image/mqv/dump.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "image/mqv/stopwatch.h"
#include "modules/plev/plev.h"
#include "modules/plev/tasks.h"
#include "stages/pixels/frame_demosaic.h"
#include "stages/raw/normalize14.h"

namespace vorta {

namespace {

constexpr int kResultBits = 14;
constexpr int kPlevMode = 3;
constexpr int kPlevModeBayerOut = 131;

// The module's record, released once: right after the run (aitolq_tosk_uninit), or on an early exit.
// Each release is marked on the step's timer, when one is given.
struct PlevModule {
  PLEV_Param mr;
  mqv::StopWatch* step = nullptr;
  bool held = true;
  ~PlevModule() { release(); }
  void release() {
    if (!held) return;
    held = false;
    mqv::StopWatch sw("aitolq_tosk_uninit");
    MQV_LOG("zel_plev_release begin");
    static_cast<void>(zel_plev_release(&mr));  // the release always completes, answering kOk
    MQV_LOG("zel_plev_release end");
    stopwatch_step(&sw, "zel_plev_release");
    if (step) stopwatch_step(step, "aitolq_tosk_uninit");
  }
};

// The module's initialise with the RGB-denoise model of the first frame's gain.
Status aitolq_tosk_init(PLEV_Param& mr, BRHDR_Param& p, const CameraProfile& profile,
                        const _tag_RAWImage& f0) {
  mqv::StopWatch sw("aitolq_tosk_init");
  const int32_t model = rgb_denoise_model(p, profile, f0.totalGain);
  const OutputMode out = static_cast<OutputMode>(p.output_mode);
  mr.align_mode = (out == OutputMode::kModuleBayerFirst || out == OutputMode::kModuleBayerLast)
                      ? kPlevModeBayerOut
                      : kPlevMode;
  mr.verbose = 0;
  MQV_LOG("loglevel : %d verbose : %d", p.loglevel, mr.verbose);
  if (p.loglevel > 1) mr.verbose = 3;
  MQV_LOG("loglevel_after : %d verbose_after : %d", p.loglevel, mr.verbose);
  const ModuleVersion version = zel_plev_version();
  MQV_LOG("aitolq_version : %s date : %s", version.Version, version.BuildDate);
  MQV_LOG("zel_plev_initialize begin");
  const Status init = zel_plev_initialize(&mr, p.width, p.height, model, p.use_hta_rgb);
  MQV_LOG("zel_plev_initialize end and return %d", static_cast<int>(init));
  stopwatch_step(&sw, "zel_plev_initialize");
  if (init != kOk) {
    MQV_LOG("zel_plev_initialize failed and error code =%d", static_cast<int>(init));
    return init;
  }
  p.RGBAIModel = model;
  return kOk;
}

// The host's callback as the module sees it. The module stops on a cancel but finishes its run with
// status 0; the shot must still end as cancelled, so the cancel is remembered here.
struct HostCancel {
  BRHDR_ProgressCallback cb;
  void* user;
  std::atomic<bool> seen{false};

  static long ask(long progress, long status, void* self) {
    auto* h = static_cast<HostCancel*>(self);
    const long answer = h->cb(progress, status, h->user);
    if (answer == kCancelled) h->seen.store(true);
    return answer;
  }
};

// The fused, denoised picture of the first n frames in job.result, its region of interest kept inside.
Status run_plev_bgr(PLEV_Param& mr, MultiFrameJob& job, int n) {
  mqv::StopWatch sw("run_plev_bgr -||");
  job.param->AlgProcessMode =
      static_cast<int32_t>(n == 1 ? MultiFrameMode::kPlevSingle : MultiFrameMode::kPlev);
  RETURN_IF_ERROR(fill_run(mr, job, n));
  HostCancel host{job.cb, job.user};
  if (job.cb) {
    mr.callback = HostCancel::ask;
    mr.user = &host;
  }
  const ModuleVersion version = zel_plev_version();
  MQV_LOG_AT(2, "zel_plev_version: %s date: %s", version.Version, version.BuildDate);
  Status run = zel_plev_run_all(&mr);
  mr.callback = nullptr;
  mr.user = nullptr;
  stopwatch_step(&sw, "zel_plev_run_all");
  if (run == kOk && host.seen.load()) run = kCancelled;
  if (run != kOk) {
    MQV_LOG("zel_plev_run_all failed and error code =%d", static_cast<int>(run));
    return run;
  }
  keep_roi_inside(job.param->roi_rect, job.frames[0].i32Width, job.frames[0].i32Height);
  MQV_LOG_AT(2, "run_plev_bgr out");
  return kOk;
}

// Sums of each channel of a 16SC3 image's rows, one row per index: whole numbers, exact in 64 bits
// and the same in any order of addition.
std::vector<std::array<int64_t, 3>> channelRowSums(const mqv::Mat& image) {
  std::vector<std::array<int64_t, 3>> sums(image.rows);
  mqv::parallel_for(
      mqv::Range(0, image.rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          const int16_t* p = image.ptr<int16_t>(y);
          int64_t s0 = 0, s1 = 0, s2 = 0;
          for (int x = 0; x < image.cols; ++x) {
            s0 += p[3 * x];
            s1 += p[3 * x + 1];
            s2 += p[3 * x + 2];
          }
          sums[y] = {s0, s1, s2};
        }
      },
      static_cast<double>(int64_t{image.rows} * image.cols / 262144));
  return sums;
}

std::array<int64_t, 3> channelSums(const mqv::Mat& image) {
  std::array<int64_t, 3> total{};
  for (const std::array<int64_t, 3>& row : channelRowSums(image))
    for (int c = 0; c < 3; ++c) total[c] += row[c];
  return total;
}

// trunc(k v + v) with k = (ref - sum) / sum is v ref / sum truncated toward zero, worked exactly: a
// sum of at most 2^33 samples times a sample stays inside 64 bits. The value is kept in the signed
// 16 bits of the image: one past them would read back with the wrong sign, so it saturates instead.
int16_t matched(int64_t ref, int64_t sum, int16_t sample) {
  const int64_t v = ref * sample / sum;
  return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

}  // namespace

Status fill_run(PLEV_Param& mr, MultiFrameJob& job, int n) {
  const _tag_RAWImage& f0 = job.frames[0];
  const BRHDR_Param& p = *job.param;
  const ModuleFrameSetup setup = module_frame_setup(f0, p.input_mode, job.result);
  mr.verbose = p.loglevel > 0 ? 3 : 0;
  mr.rawdark = setup.black_level;
  mr.wbbgr = {setup.wb_bgr[0], setup.wb_bgr[1], setup.wb_bgr[2]};
  mr.sensorgain = setup.sensor_gain;
  mr.ispgain = setup.isp_gain;
  mr.adrcgain = 1.0f;
  mr.luxindex = static_cast<float>(f0.lLuxIndex);
  float factor = 1.0f;
  mr.gain_before_clm = 1.0f;
  if (p.input_mode == static_cast<int>(InputMode::kMiddleReference)) {
    if (job.effect.plev_gain_mode == static_cast<int32_t>(PlevGainMode::kUnscaledNoise)) {
      if (f0.lLuxIndex >= 251) mr.gain_before_clm = 1.0f / 3.0f;
    } else {
      factor = 3.0f;
      if (f0.lLuxIndex > 250 ||
          job.effect.plev_gain_mode == static_cast<int32_t>(PlevGainMode::kAlwaysPregain))
        mr.gain_before_clm = 1.0f / 3.0f;
    }
  }
  mr.noise_scale = factor * job.effect.plev_gain_scale;
  mr.count = n;
  mr.idxref = 0;
  mr.bpc = false;
  mr.lsc = job.lsc.enable_lsc != 0;
  if (mr.lsc) {
    mr.lsc_cols = job.lsc.lsc_w;
    mr.lsc_rows = job.lsc.lsc_h;
    for (int c = 0; c < 4; ++c) {
      mr.lsc_table[c] = job.lsc.flscTable[c];
      mr.lsc_step[c] = job.lsc.lsc_w * 4;
    }
  }
  mr.align_mode = kPlevMode;
  for (int i = 0; i < n; ++i) {
    const _tag_RAWImage& f = job.frames[i];
    PLEV_FrameParam& fp = mr.frame[i];
    fp.width = f.i32Width;
    fp.height = f.i32Height;
    fp.step = f.step;
    fp.depth = f.depth;
    fp.bayer = f.bayer;
    fp.ev = f.ev;
    fp.sensorgain = f.sensorGain;
    fp.ispgain = f.ispGain;
    fp.totalgain = f.totalGain;
    fp.adrcgain = 1.0f;
    fp.shutter = f.shutter;
    fp.awb = {f.fWbGains[0], f.fWbGains[1], f.fWbGains[2]};
    std::copy_n(f.ccm, 9, fp.ccm.begin());
    for (int c = 0; c < 4; ++c) fp.blacklevel[c] = f.lBlackLevel[c];
    fp.luxindex = f.lLuxIndex;
    fp.rotation = f.angle;
    fp.fd = f.fd;
  }
  RETURN_IF_ERROR(module_frame_records(job.frames, n, mr.input.data(), mr.rpc_fd.data(), job.result_fd));
  mr.output = setup.output;
  mr.callback = job.cb;
  mr.user = job.user;
  return kOk;
}

void tolqclm_streamline_postprocess(mqv::Mat& result, const mqv::Mat& reference, int bits) {
  const std::array<int64_t, 3> sum = channelSums(result);
  std::array<int64_t, 3> ref = channelSums(reference);
  // A result channel that sums to 0 has no ratio (0 / 0 or a division by zero): it keeps its values,
  // as a ratio of 1 does. A reference channel that sums to 0 gives k = -1 and clears the channel.
  for (int c = 0; c < 3; ++c)
    if (sum[c] == 0) ref[c] = 1;
  const std::array<int64_t, 3> div = {sum[0] != 0 ? sum[0] : 1, sum[1] != 0 ? sum[1] : 1,
                                      sum[2] != 0 ? sum[2] : 1};
  const int mask = (1 << bits) - 1;
  // Each channel's samples within 0 .. mask (those of a clamped result) are looked up in a table of
  // the rule's values; any other sample is computed.
  std::vector<int16_t> table(static_cast<size_t>(3) * (mask + 1));
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v <= mask; ++v)
      table[static_cast<size_t>(c) * (mask + 1) + v] = matched(ref[c], div[c], static_cast<int16_t>(v));
  mqv::parallel_for(
      mqv::Range(0, result.rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          int16_t* p = result.ptr<int16_t>(y);
          for (int x = 0; x < result.cols; ++x)
            for (int c = 0; c < 3; ++c) {
              const int16_t v = p[3 * x + c];
              p[3 * x + c] = v >= 0 && v <= mask ? table[static_cast<size_t>(c) * (mask + 1) + v]
                                                 : matched(ref[c], div[c], v);
            }
        }
      },
      static_cast<double>(int64_t{result.rows} * result.cols / 262144));
}

Status burst_denoise_process_tolqclm_streamline(MultiFrameJob& job) {
  MQV_LOG_AT(0, "check 2 begin");
  const TraceScope trace("Func1_1", "ZEL_Thread1_1");
  mqv::StopWatch sw("burst_denoise_process_tolqclm_streamline -||");
  job.signal->signal();
  const int n = job.effect.b_PSL_single_frame_clm ? 1 : std::clamp(job.count, 1, plev::OCL_MAX_FRAME);
  PlevModule module;
  module.step = &sw;
  PLEV_Param& mr = module.mr;
  RETURN_IF_ERROR(aitolq_tosk_init(mr, *job.param, job.handle->run.profile, job.frames[0]));
  stopwatch_step(&sw, "aitolq_tosk_init");

  {
    // The step's own GPU module: the run's serves the pipeline thread. The frames are normalised
    // without their ISP gain, which the module applies itself.
    const StepGpu gpu(job.effect.use_ocl);
    RETURN_IF_ERROR(gpu.status());
    stopwatch_step(&sw, "OclPPGInit");
    auto normalise = [&](int i) {
      _tag_RAWImage& f = job.frames[i];
      const float isp = f.ispGain;
      f.ispGain = 1.0f;
      const Status s = digital_gain_to14b(gpu.module(), f);
      f.ispGain = isp;
      return s;
    };
    if (gpu.module()) {
      for (int i = 0; i < n; ++i) RETURN_IF_ERROR(normalise(i));
    } else {
      // One frame per item on the module's own pool: the image core's pool may be busy with the
      // bracket's lens shading, and a frame whose loop finds it so runs on its own item's thread.
      // Without a GPU module the gain is the CPU form's, which answers kOk for every frame.
      plev::forEachItem(plev::Range(0, n), [&](int i) { static_cast<void>(normalise(i)); });
    }
    const mqv::DumpTarget& dump = job.handle->run.dump;
    for (int i = 0; i < n; ++i) {
      const _tag_RAWImage& f = job.frames[i];
      mqv::dump_raw(dump, f.data, f.i32Height * f.i32Width * 2,
                    mqv::dump_path(dump, mqv::dump_label("aitolq_tosk_input[%02d]", i), f.i32Width,
                                   f.i32Height, "raw"));
    }
  }
  stopwatch_step(&sw, "apply_digitalgain_to14b");
  if (job.effect.use_ocl == 1) stopwatch_step(&sw, "OclPPGUnInit");
  RETURN_IF_ERROR(run_plev_bgr(mr, job, n));
  stopwatch_step(&sw, "run_tolqclm_streamline");
  module.release();
  rgbdata_clamp(job.result, kResultBits);
  stopwatch_step(&sw, "split_rgb_and_keep_positive");
  const mqv::DumpTarget& dump = job.handle->run.dump;
  dump_step_result(dump, job.result,
                   mqv::dump_path(dump, "aitolq_tosk", job.result.cols, job.result.rows, "bgr16"));
  if (!job.planes.empty())
    dump_step_result(dump, job.planes[0],
                     mqv::dump_path(dump, "aitolq_tosk_mf", job.result.cols, job.result.rows, "bgr16"));
  if (job.effect.post_color_match && !job.planes.empty()) {
    tolqclm_streamline_postprocess(job.result, job.planes[0], kResultBits);
    dump_step_result(dump, job.result,
                     mqv::dump_path(dump, "aitolq_tosk_post", job.result.cols, job.result.rows, "bgr16"));
    stopwatch_step(&sw, "tolqclm_streamline_postprocess");
  }
  MQV_LOG_AT(0, "check 2 end");
  job.result_made = true;
  return kOk;
}

}  // namespace vorta
