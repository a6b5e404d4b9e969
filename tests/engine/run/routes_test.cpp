// The engine's other roads and exits: Bayer super-resolution, Tolq and the short pipeline, cancel,
// small frames refused by the super-resolution, the alignment crop and its bypass, a moving object and the
// ghost stages' dumps.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/dravik_step.h"
#include "engine/multi_frame_step.h"
#include "image/mqv/stopwatch.h"
#include "shot_mode.h"
#include "support/no_new_threads.h"

namespace vorta::test {

// Bayer super-resolution on the reference alone and merging six EV 0 frames, Plev with a face, Tolq, the
// short pipeline of input mode 9 (one frame, so no bracket), and the reference road with the low frame's
// Bayer denoise, inline and on its own thread (camera mode 1493), and Plev for a camera mode that names no
// models.
INSTANTIATE_TEST_SUITE_P(
    Roads, ShotMode,
    ::testing::Values(
        ShotCase{.force_mode = 0, .process_mode = 0, .bracket = true, .height = 672},
        ShotCase{.force_mode = 1, .process_mode = 1, .bracket = true, .height = 672, .ev0_frames = 6},
        ShotCase{.force_mode = 5, .process_mode = 5, .bracket = true, .face = true}, ShotCase{3, 0, 3, true},
        ShotCase{3, 9, 3, false}, ShotCase{2, 0, 2, true, true}, ShotCase{2, 0, 2, true, true, false, 1493},
        ShotCase{3, 0, 3, true, false, false, 100, true}));

}  // namespace vorta::test

namespace vorta {
namespace {

using test::Handle;
using test::mean;

long cancel_at_once(long, long, void*) { return kCancelled; }

// One shot run with its own handle.
Status run_shot(test::EngineShot& shot, BRHDR_ProgressCallback progress = nullptr) {
  Handle handle(shot.param);
  return BrisenHDR_RGB_Run(nullptr, handle.h, &shot.frames, &shot.param, &shot.out, progress, nullptr);
}

// One shot run with its own handle, what it logs to stderr caught in `log`.
Status run_logging_shot(test::EngineShot& shot, std::string& log) {
  ::testing::internal::CaptureStderr();
  const Status status = run_shot(shot);
  log = ::testing::internal::GetCapturedStderr();
  return status;
}

// A small burst of 256 x 192 and its shot records.
void make_small_shot(sim::Burst& burst, test::EngineShot& shot) {
  sim::BurstConfig config;
  config.width = 256;
  config.height = 192;
  burst = sim::simulateBurst(config);
  test::fill_engine_shot(burst, shot);
}

// The picture a refused or cancelled run leaves: black, with neutral chroma.
bool blank_picture(const test::EngineShot& shot) {
  return std::all_of(shot.y.begin(), shot.y.end(), [](uint16_t v) { return v == 0; }) &&
         std::all_of(shot.uv.begin(), shot.uv.end(), [](uint16_t v) { return v == 512; });
}

// A host that names no RGB model runs model 0: the Plev module knows no such model, so its step makes
// no picture and the run is refused; nothing stands in for the missing model.
TEST(Shot, APlevShotWithoutAnRgbModelIsRefused) {
  sim::Burst burst;
  test::EngineShot shot;
  make_small_shot(burst, shot);
  shot.param.force_mode = 5;
  shot.param.cameramode = 100;
  shot.param.use_hta_rgb = 0;
  shot.param.ai_model_index_rgb[0] = shot.param.ai_model_index_rgb[1] = 0;
  shot.param.loglevel = 2;
  std::string log;
  EXPECT_NE(run_logging_shot(shot, log), kOk);
  EXPECT_EQ(shot.param.RGBAIModel, 0);
  // The module that failed to start is still released, and the step marks the release.
  const size_t released = log.find("zel_plev_release end");
  ASSERT_NE(released, std::string::npos);
  EXPECT_NE(log.find("module_name:aitolq_tosk_uninit", released), std::string::npos);
}

// A host that cancels at once: the multi-frame step of mode 2 makes its picture, signals and then
// sees the cancel too, skipping the RGB denoise; the run ends cancelled with that picture converted.
TEST(Shot, CancelledRunConvertsThePictureItHolds) {
  sim::Burst burst;
  test::EngineShot shot;
  make_small_shot(burst, shot);
  shot.param.force_mode = 2;
  EXPECT_EQ(run_shot(shot, cancel_at_once), kCancelled);
  EXPECT_FALSE(blank_picture(shot));
  EXPECT_EQ(std::count(shot.y.begin(), shot.y.end(), uint16_t{0xABCD}), 0);
}

// A host that answers 6 once, at its k-th call on the run's own thread, and 0 on every other call
// and thread. Its first call is preprocess's hand-off, its second the body's first cancel point.
struct CallerCancel {
  VortaHdrUserData record = {};
  std::thread::id caller = std::this_thread::get_id();
  int k = 0;
  int calls = 0;
  static long ask(long, long, void* user) {
    auto* c = static_cast<CallerCancel*>(user);
    if (std::this_thread::get_id() != c->caller) return kOk;
    return ++c->calls == c->k ? kCancelled : kOk;
  }
};

// A run stopped once its multi-frame step is under way converts the step's complete picture: the
// same bytes as a run that step mask 1 ends with the multi-frame result. A stop inside the fusion,
// which has replaced the buffer by the high halves of its linear image, leaves no picture: the
// status stands and the output is black. (No lens shading: step mask 1 alone applies its luminance
// part to the result.)
TEST(Shot, AStopAfterTheMultiFrameStepConvertsItsPicture) {
  auto run = [](int stepmask, CallerCancel* host) {
    sim::Burst burst = sim::simulateBurst();
    auto shot = std::make_unique<test::EngineShot>();
    test::fill_engine_shot(burst, *shot);
    shot->param.force_mode = 2;
    shot->param.stepmask = stepmask;
    shot->param.lscTable.enable_lsc = 0;
    Handle handle(shot->param);
    const Status status = BrisenHDR_RGB_Run(nullptr, handle.h, &shot->frames, &shot->param, &shot->out,
                                            host ? CallerCancel::ask : nullptr, host);
    return std::make_pair(status, std::move(shot));
  };
  const auto [alone_status, alone] = run(kStepMaskMultiFrameOnly, nullptr);
  ASSERT_EQ(alone_status, kOk);
  ASSERT_FALSE(blank_picture(*alone));
  CallerCancel count;
  ASSERT_EQ(run(kStepMaskNone, &count).first, kOk);
  ASSERT_GT(count.calls, 3);

  CallerCancel first_point;
  first_point.k = 2;
  const auto [stopped_status, stopped] = run(kStepMaskNone, &first_point);
  EXPECT_EQ(stopped_status, kCancelled);
  EXPECT_TRUE(stopped->y == alone->y);
  EXPECT_TRUE(stopped->uv == alone->uv);

  CallerCancel in_fusion;
  in_fusion.k = count.calls;
  const auto [fusion_status, fused] = run(kStepMaskNone, &in_fusion);
  EXPECT_EQ(fusion_status, kCancelled);
  EXPECT_TRUE(blank_picture(*fused)) << count.calls;
}

// A host that answers 6 once, at its k-th call, and 0 before and after. Its user pointer is the
// host's record, as the engine expects; the engine asks from its own threads too, so the count is atomic.
struct OnceCancel {
  VortaHdrUserData record = {};
  int k = 0;
  std::atomic<int> calls = 0;
  static long ask(long, long, void* user) {
    auto* c = static_cast<OnceCancel*>(user);
    return ++c->calls == c->k ? kCancelled : kOk;
  }
};

// The Plev module finishes a cancelled run with 0; the shot still ends as cancelled, from whichever
// call the cancel came, even when the host never repeats it. The engine works on the host's frames in
// place, so every run takes a burst of its own.
TEST(Shot, PlevShotCancelledOnceEndsCancelled) {
  const auto run = [](OnceCancel& host) {
    sim::Burst burst = sim::simulateBurst();
    test::EngineShot shot;
    test::fill_engine_shot(burst, shot);
    shot.param.force_mode = 5;
    Handle handle(shot.param);
    return BrisenHDR_RGB_Run(nullptr, handle.h, &shot.frames, &shot.param, &shot.out, OnceCancel::ask, &host);
  };
  OnceCancel count;
  ASSERT_EQ(run(count), kOk);
  const int calls = count.calls;
  ASSERT_GT(calls, 1);
  for (int k = 1; k <= calls; ++k) {
    OnceCancel once;
    once.k = k;
    EXPECT_EQ(run(once), kCancelled) << "from call " << k << " of " << calls;
  }
}

// The short pipeline merges with Tolq in multi-frame modes 2 and 3 only, and fuses that picture. Any
// other mode merges none: the run is refused with 2 and converts nothing, as a fusion of the empty
// buffer would be a black picture. The host's stop is still asked for there, and answered first.
TEST(Shot, ShortPipelineMergesOnlyInItsOwnModes) {
  {
    auto run = [](CallerCancel& host, std::string& log) {
      sim::Burst burst;
      test::EngineShot shot;
      make_small_shot(burst, shot);
      shot.param.input_mode = 9;
      shot.param.force_mode = 5;
      shot.param.loglevel = 2;
      Handle handle(shot.param);
      ::testing::internal::CaptureStderr();
      const Status status = BrisenHDR_RGB_Run(nullptr, handle.h, &shot.frames, &shot.param, &shot.out,
                                              CallerCancel::ask, &host);
      log = ::testing::internal::GetCapturedStderr();
      return status;
    };
    std::string log;
    CallerCancel count;
    ASSERT_EQ(run(count, log), kInvalidArgument);
    ASSERT_GE(count.calls, 1);
    CallerCancel last;
    last.k = count.calls;
    EXPECT_EQ(run(last, log), kCancelled);
    EXPECT_LT(log.find("preprocess end and return 0"), log.find("check_cancel return error code=6"));
    EXPECT_NE(log.find("check_cancel return error code=6"), std::string::npos);
    EXPECT_EQ(log.find("left no picture to fuse"), std::string::npos);
  }
  struct Case {
    int force_mode;
    int process_mode;
    Status status;
  };
  for (const Case c : {Case{3, 3, kOk}, Case{5, 0, kInvalidArgument}}) {
    sim::Burst burst;
    test::EngineShot shot;
    make_small_shot(burst, shot);
    shot.param.input_mode = 9;
    shot.param.force_mode = c.force_mode;
    shot.param.loglevel = 2;
    std::string log;
    EXPECT_EQ(run_logging_shot(shot, log), c.status) << c.force_mode;
    EXPECT_EQ(shot.param.AlgProcessMode, c.process_mode) << c.force_mode;
    EXPECT_EQ(blank_picture(shot), c.status != kOk) << c.force_mode;
    EXPECT_EQ(log.find("Single_BGR_HDR begin") != std::string::npos, c.status == kOk) << c.force_mode;
    for (const char* line :
         {"openlowCalmora 0", "preprocess begin", "preprocess end and return 0", "input[00] EV:", "real ev"})
      EXPECT_NE(log.find(line), std::string::npos) << c.force_mode << " " << line;
    EXPECT_EQ(log.find(",step0=") != std::string::npos, c.status == kOk) << c.force_mode;
  }
}

// The text of a log line's field, from after `key` up to the next comma or end of line.
std::string log_field(const std::string& log, const std::string& key) {
  const size_t at = log.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return log.substr(from, log.find_first_of(",\n", from) - from);
}

// The Tolq road takes its BGR result buffer from the handle's pool, which the Tolq start lays out
// just before: the first block of a freshly reset pool is its start. Other roads take heap memory.
TEST(Shot, TheTolqRoadTakesItsResultBufferFromThePool) {
  for (const int force_mode : {3, 2}) {
    sim::Burst burst;
    test::EngineShot shot;
    make_small_shot(burst, shot);
    shot.param.force_mode = force_mode;
    shot.param.loglevel = 2;
    std::string log;
    ASSERT_EQ(run_logging_shot(shot, log), kOk) << force_mode;
    const std::string buffer = log_field(log, "bgr_buffer=");
    const std::string pool = log_field(log, "pool_ptr = ");
    ASSERT_FALSE(buffer.empty()) << force_mode;
    ASSERT_FALSE(pool.empty()) << force_mode;
    EXPECT_EQ(buffer == pool, force_mode == 3) << force_mode << ": " << buffer << " / " << pool;
  }
}

// A host that stops the multi-frame step alone: the step ends with the host's answer, which the run
// reports. Step mask 99 joins the step before the bracket and still makes the low frame before it
// reports the failure; step mask 1 ends with the step, and the host's stop is still the run's answer.
std::thread::id g_caller;

long stop_off_the_callers_thread(long, long, void*) { return std::this_thread::get_id() == g_caller ? 0 : 7; }

TEST(Shot, AStoppedMultiFrameStepIsReportedAfterItsStepMasksRoad) {
  struct Case {
    int stepmask;
    bool low_frame;
  };
  for (const Case c :
       {Case{kStepMaskSerial, true}, Case{kStepMaskMultiFrameOnly, false}, Case{kStepMaskNone, true}}) {
    sim::Burst burst;
    test::EngineShot shot;
    make_small_shot(burst, shot);
    shot.param.force_mode = 2;
    shot.param.stepmask = c.stepmask;
    shot.param.loglevel = 2;
    g_caller = std::this_thread::get_id();
    std::string log;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_shot(shot, stop_off_the_callers_thread), 7) << c.stepmask;
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("crop_rect=[") != std::string::npos, c.low_frame) << c.stepmask;
  }
}

// A small shot on the reference road whose low frames are denoised: apart on their own thread in
// camera mode 1493, inline in the valid shot's mode.
void make_denoised_shot(sim::Burst& burst, test::EngineShot& shot, int camera_mode) {
  make_small_shot(burst, shot);
  shot.param.force_mode = 2;
  shot.param.loglevel = 2;
  shot.param.ai_workmode = 2;
  shot.param.use_hta = 2;
  shot.param.ai_model_index = 3833;
  if (camera_mode) shot.param.cameramode = camera_mode;
}

// Where each line first appears in the log; npos when it does not.
std::vector<size_t> first_places(const std::string& log, const std::vector<std::string>& lines) {
  std::vector<size_t> at;
  for (const std::string& line : lines) at.push_back(log.find(line));
  return at;
}

// The body's order, read from a run's log: the sky thread and the low frames' own denoise start
// after the small images and run beside the alignment and ghost masks; the sky is joined first, the
// host is asked, then the denoise thread is joined; the first warp stage and its crop follow, then
// the multi-frame hand-off, the pool's moves, the reference
// preview, the sky flag, the low frame and the multi-frame join. Inline, the low frame's denoise
// starts after the preview and ends after the sky flag.
TEST(Shot, TheBodyRunsItsStagesInTheStatedOrder) {
  const std::vector<std::string> apart = {"module_name:keshdr construct",
                                          "module_name:get_align_small_img",
                                          "module_name:start t_rawclm_process thread",
                                          "module_name:start_sky_detect_thread",
                                          "get_warp_martix return 0",
                                          "module_name:calc_hardmask",
                                          "module_name:wait_sky_detect_thread",
                                          "check 0 begin",
                                          "check 0 end",
                                          "module_name:raw_warp\n",
                                          "crop_rect=[",
                                          "module_name:wait tolq done",
                                          "module_name:memory_reuse_transfer",
                                          "module_name:raw_warp_preprocess_se_p2",
                                          "get_sky_mask_flag in",
                                          "module_name:low_raw_demosaic",
                                          "module_name:adjust_awb_bgr_low",
                                          "check 1 begin",
                                          "module_name:BrisenHDR_Run_Main",
                                          "module_name:ion_malloc_list free",
                                          "BrisenHDR_Run_Main end and return 0",
                                          "module_name:rgb_to_output",
                                          "module_name:OclPPGUnInit",
                                          "module_name:vortahdr_ion_free",
                                          "function BrisenHDR_RGB_Run out"};
  const std::vector<std::string> inline_denoise = {"module_name:start_sky_detect_thread",
                                                   "module_name:wait_sky_detect_thread",
                                                   "crop_rect=[",
                                                   "module_name:wait tolq done",
                                                   "module_name:raw_warp_preprocess_se_p2",
                                                   "Calmoracpu_Init ret",
                                                   "get_sky_mask_flag in",
                                                   "Calmoracpu_UnInit ret",
                                                   "module_name:low_raw_demosaic",
                                                   "check 1 begin"};
  struct Case {
    int camera_mode;
    const std::vector<std::string>* order;
  };
  for (const Case c : {Case{1493, &apart}, Case{0, &inline_denoise}}) {
    sim::Burst burst;
    test::EngineShot shot;
    make_denoised_shot(burst, shot, c.camera_mode);
    std::string log;
    ASSERT_EQ(run_logging_shot(shot, log), kOk) << c.camera_mode;
    const std::vector<size_t> at = first_places(log, *c.order);
    for (size_t i = 0; i < at.size(); ++i) {
      ASSERT_NE(at[i], std::string::npos) << c.camera_mode << ": " << (*c.order)[i];
      if (i > 0) {
        EXPECT_GT(at[i], at[i - 1]) << c.camera_mode << ": " << (*c.order)[i];
      }
    }
    // The multi-frame step splits its result on its own thread, before the hand-off ends the wait.
    EXPECT_LT(log.find("module_name:split_rgb_and_keep_positive"), log.find("module_name:wait tolq done"));
    if (c.order == &inline_denoise) {
      EXPECT_EQ(log.find("check 0 begin"), std::string::npos);
    }
  }
}

// The labels of the step timer titled `title`, in the order its lines were printed to stdout.
std::vector<std::string> timer_steps(const std::string& out, const std::string& title) {
  const std::string colour = "\033[0;35m", reset = "\033[m", name = "module_name:";
  std::vector<std::string> labels;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t step = line.find("  step:");
    const size_t label = line.find(name);
    if (line.rfind(colour, 0) != 0 || step == std::string::npos || label == std::string::npos) continue;
    std::string head = line.substr(colour.size(), step - colour.size());
    head.erase(0, head.find_first_not_of(' '));
    if (head != title) continue;
    const std::string rest = line.substr(label + name.size());
    labels.push_back(rest.substr(0, rest.find(reset)));
  }
  return labels;
}

// The body keeps one step timer from set-up to fusion: the frame set's alignment, ghost masks, low
// frame and its inline denoise mark their ends on it, in the body's order. Three frames denoised
// inline (the valid shot's mode) and apart on their own thread (camera mode 1493).
TEST(Shot, TheBodysTimerHoldsEveryStepOfTheBody) {
  const std::vector<std::string> head = {"param_log",
                                         "preprocess",
                                         "SetEpParam",
                                         "buffer reuse",
                                         "split_color_lum_shading_table",
                                         "get_lum_map",
                                         "lsc_resize",
                                         "apply_lsc_digitalgain",
                                         "keshdr construct",
                                         "load_lum_map",
                                         "get_align_small_img"};
  const std::vector<std::string> align = {"start_sky_detect_thread", "get_warp_martix",
                                          "deghost_hardmask_p1",     "deghost_hardmask_dis",
                                          "deghost_hardmask_p2",     "wait_sky_detect_thread"};
  const std::vector<std::string> hand_off = {"raw_warp_preprocess_se_p1", "wait tolq done",
                                             "memory_reuse_transfer", "raw_warp_preprocess_se_p2"};
  const std::vector<std::string> inline_a = {"build_log_exp_table", "apply_table", "Calmoracpu_Init",
                                             "Run_Calmora_GPU_thread"};
  const std::vector<std::string> masks = {"get_sky_mask_flag", "get_portrait_face_mask"};
  const std::vector<std::string> inline_b = {"End_Calmora_GPU_thread", "Calmoracpu_UnInit", "apply_table",
                                             "backfill_raw_nosie"};
  // The small shot's crop removes more than the fusion allows: the run ends with the multi-frame
  // result after the purple reduction.
  const std::vector<std::string> tail = {"low_raw_demosaic",           "channel_to_rgb",
                                         "adjust_awb_bgr_low",         "burst_denoise_work thread done",
                                         "backfill_rgb_noise_channel", "reduce_rgb_purple"};
  auto join = [](std::initializer_list<const std::vector<std::string>*> parts) {
    std::vector<std::string> all;
    for (const std::vector<std::string>* p : parts) all.insert(all.end(), p->begin(), p->end());
    return all;
  };
  const std::vector<std::string> apart_start = {"start t_rawclm_process thread"};
  const std::vector<std::string> apart_join = {"wait t_rawclm_process"};
  std::vector<std::string> inline_order =
      join({&head, &align, &hand_off, &inline_a, &masks, &inline_b, &tail});
  std::vector<std::string> apart_order =
      join({&head, &apart_start, &align, &apart_join, &hand_off, &masks, &tail});
  struct Case {
    int camera_mode;
    const std::vector<std::string>* order;
  };
  for (const Case c : {Case{0, &inline_order}, Case{1493, &apart_order}}) {
    sim::Burst burst;
    test::EngineShot shot;
    make_denoised_shot(burst, shot, c.camera_mode);
    ::testing::internal::CaptureStdout();
    const Status status = run_shot(shot);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, kOk) << c.camera_mode;
    ASSERT_EQ(shot.param.AlgProcessMode, 2);
    std::vector<std::string> steps = timer_steps(out, "Keshdr_Lite");
    EXPECT_EQ(steps, *c.order) << c.camera_mode << "\n" << ::testing::PrintToString(steps);
    // No other timer takes the body's steps.
    EXPECT_TRUE(timer_steps(out, "keshdr").empty()) << c.camera_mode;
    EXPECT_TRUE(timer_steps(out, "low_frame_denoise").empty()) << c.camera_mode;
  }
}

// The Plev step releases its module right after its run, before the clamp, and marks each.
TEST(Shot, ThePlevStepReleasesItsModuleBeforeTheClamp) {
  const std::vector<std::string> order = {"module_name:run_tolqclm_streamline", "zel_plev_release end",
                                          "module_name:aitolq_tosk_uninit",
                                          "module_name:split_rgb_and_keep_positive"};
  sim::Burst burst = sim::simulateBurst(sim::BurstConfig{});
  test::EngineShot shot;
  test::fill_engine_shot(burst, shot);
  shot.param.force_mode = 5;
  shot.param.loglevel = 2;
  std::string log;
  ASSERT_EQ(run_logging_shot(shot, log), kOk);
  const std::vector<size_t> at = first_places(log, order);
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << order[i];
    if (i > 0) {
      EXPECT_GT(at[i], at[i - 1]) << order[i];
    }
  }
}

// Without the step's GPU module (switch 0) the super-resolution step makes its reference planes on
// the CPU: the reference frame is demosaiced, then split and clamped into the three planes, each a
// step of the step's timer.
TEST(DravikStep, TheCpuReferenceDemosaicsThenSplitsTheReferenceFrame) {
  sim::BurstConfig config;
  config.height = 672;
  sim::Burst burst = sim::simulateBurst(config);
  test::EngineShot shot;
  test::fill_engine_shot(burst, shot);
  const int w = shot.frames[0].i32Width, h = shot.frames[0].i32Height;
  BRHDR_Handle handle;
  SYNC_SIGNAL signal;
  MultiFrameJob job;
  job.handle = &handle;
  job.frames = {shot.frames[0]};
  job.count = 1;
  job.lsc.enable_lsc = 0;
  job.param = &shot.param;
  job.effect.use_ocl = 0;
  job.result = mqv::Mat(h, w, mqv::MQV_16SC3);
  for (int c = 0; c < 3; ++c) job.planes.emplace_back(h, w, mqv::MQV_16SC1);
  job.signal = &signal;
  // The module's own frame stages need a device; the step's switch keeps its reference on the CPU.
  setenv("VORTA_OPENCL", "any", 1);
  const bool verbose = mqv::stopWatchVerbose.exchange(true);
  ::testing::internal::CaptureStderr();
  const Status status = burst_denoise_process_aitolq(job);
  const std::string log = ::testing::internal::GetCapturedStderr();
  mqv::stopWatchVerbose.store(verbose);
  ASSERT_EQ(status, kOk);
  EXPECT_TRUE(job.result_made);
  const size_t demosaic = log.find("module_name:BayerRaw_demosaic_type");
  const size_t split = log.find("module_name:split_rgb_and_keep_positive");
  ASSERT_NE(demosaic, std::string::npos) << log;
  ASSERT_NE(split, std::string::npos) << log;
  EXPECT_LT(demosaic, split);
  EXPECT_EQ(log.find("module_name:demosaic_ppg_channel"), std::string::npos);
  // Every plane is a clamped 14-bit picture that is not blank.
  for (const mqv::Mat& plane : job.planes) {
    int16_t lo = INT16_MAX, hi = INT16_MIN;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        lo = std::min(lo, plane.ptr<int16_t>(y)[x]);
        hi = std::max(hi, plane.ptr<int16_t>(y)[x]);
      }
    EXPECT_GE(lo, 0);
    EXPECT_LE(hi, (1 << 14) - 1);
    EXPECT_GT(hi, 0);
  }
}

// A host that stops the run at its third question on the caller's thread (preprocess asks first,
// then the first cancel point): the second cancel point, after the sky join. The low frames' denoise
// is not joined by the body, and no warp, crop or hand-off follows.
TEST(Shot, TheSecondCancelPointFollowsTheSkyJoin) {
  sim::Burst burst;
  test::EngineShot shot;
  make_denoised_shot(burst, shot, 1493);
  CallerCancel host;
  host.k = 3;
  ::testing::internal::CaptureStderr();
  {
    Handle handle(shot.param);
    EXPECT_EQ(
        BrisenHDR_RGB_Run(nullptr, handle.h, &shot.frames, &shot.param, &shot.out, CallerCancel::ask, &host),
        kCancelled);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(host.calls, 3);
  const size_t joined = log.find("module_name:wait_sky_detect_thread");
  const size_t stop = log.find("check_cancel return error code=6");
  ASSERT_NE(joined, std::string::npos);
  ASSERT_NE(stop, std::string::npos);
  EXPECT_GT(stop, joined);
  for (const char* later : {"check 0 begin", "crop_rect=[", "module_name:wait tolq done"}) {
    EXPECT_EQ(log.find(later), std::string::npos) << later;
  }
}

// A system that starts no more threads ends no process: the multi-frame step answers kBadState after
// releasing the body's wait, the sky thread leaves no map and the low frames' own denoise leaves them
// as they were; the run goes on to the multi-frame join and ends with the step's status.
TEST(Shot, ThreadsThatCannotStartEndTheRunWithTheStepsStatus) {
  sim::Burst burst;
  test::EngineShot shot;
  make_denoised_shot(burst, shot, 1493);
  Handle handle(shot.param);
  ::testing::internal::CaptureStderr();
  Status status;
  {
    const vorta::testing::NoNewThreads no_threads;
    status = BrisenHDR_RGB_Run(nullptr, handle.h, &shot.frames, &shot.param, &shot.out, nullptr, nullptr);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kBadState);
  for (const char* line :
       {"multi-frame step: the thread did not start", "get_sky_mask_mul: the thread did not start",
        "t_rawclm_process: the thread did not start", "check 1 end"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("get_sky_mask_mul in"), std::string::npos);
  EXPECT_TRUE(blank_picture(shot));
}

// A bright sky on the default road: the segmentation finds it and the sky weight and level reach the
// noise backfill and the fusion, so the picture differs from the same shot whose sky thread has no
// segmenter (its maps hold no sky: no weight, and the fusion's sky level is -1).
TEST(Shot, TheSkyWeightReachesTheFusion) {
  const auto run = [](bool segment, std::vector<uint16_t>& y) {
    sim::BurstConfig config;
    config.width = 2048;
    config.height = 1536;
    sim::Burst burst = sim::simulateBurst(config);
    test::EngineShot shot;
    test::fill_engine_shot(burst, shot);
    Handle handle(shot.param);
    ASSERT_NE(handle.h->orbel.get(), nullptr);
    // Without a segmenter the run sees no Orbel context; the handle takes its own back after the run.
    void* const orbel = segment ? nullptr : handle.h->orbel.take();
    EXPECT_EQ(BrisenHDR_RGB_Run(nullptr, handle.h, &shot.frames, &shot.param, &shot.out, nullptr, nullptr),
              kOk);
    if (orbel) handle.h->orbel.reset(orbel);
    y = shot.y;
  };
  std::vector<uint16_t> with_sky, without;
  run(true, with_sky);
  run(false, without);
  ASSERT_EQ(with_sky.size(), without.size());
  size_t differ = 0;
  for (size_t i = 0; i < with_sky.size(); ++i) differ += with_sky[i] != without[i];
  EXPECT_GT(differ, with_sky.size() / 100);
}

TEST(Shot, SuperResolutionRefusesSmallFramesWithDefinedPicture) {
  sim::Burst burst;
  test::EngineShot shot;
  make_small_shot(burst, shot);
  shot.param.force_mode = 0;  // Bayer super-resolution needs 672 x 672
  EXPECT_EQ(run_shot(shot), kInvalidArgument);
  EXPECT_TRUE(blank_picture(shot));
}

// A preprocess that fails once it has rebuilt the working frames (an input mode it does not know)
// delivers the last working frame, the darker bracket frame here, not the host's last one: a host whose
// last frame holds no picture at all gets the same bytes.
TEST(Shot, AFailedPreprocessDeliversTheLastWorkingFrame) {
  auto run = [](bool blank_last) {
    sim::Burst burst;
    auto shot = std::make_unique<test::EngineShot>();
    make_small_shot(burst, *shot);
    shot->param.force_mode = 2;
    shot->param.input_mode = 14;
    if (blank_last) {
      const _tag_RAWImage& last = shot->frames.back();
      for (int y = 0; y < last.i32Height; ++y)
        std::fill_n(reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(last.data) +
                                                static_cast<size_t>(y) * last.step),
                    last.i32Width, uint16_t{0});
    }
    EXPECT_EQ(run_shot(*shot), kInvalidArgument);
    return shot;
  };
  const auto delivered = run(false);
  EXPECT_FALSE(blank_picture(*delivered));
  const auto without_last = run(true);
  EXPECT_TRUE(without_last->y == delivered->y);
  EXPECT_TRUE(without_last->uv == delivered->uv);
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

struct ShiftRun {
  test::EngineShot shot;
  sim::Burst burst;
  Status status = kOk;
};

// A still, noiseless scene whose EV -2 frame is shifted by (dx, dy).
ShiftRun run_shifted(double dx, double dy, int width = 384, int height = 288, float lens_shading = 1.0f) {
  sim::BurstConfig config;
  config.lens_shading = lens_shading;
  config.width = width;
  config.height = height;
  config.evs = {-2, 0, 0, 0};
  config.shake_px = 0;
  config.shake_deg = 0;
  config.moving_object = false;
  config.noise = false;
  config.motions.assign(4, sim::FrameMotion{});
  config.motions[0] = {dx, dy, 0};
  ShiftRun r;
  r.burst = sim::simulateBurst(config);
  test::fill_engine_shot(r.burst, r.shot);
  r.shot.param.force_mode = 2;
  r.status = run_shot(r.shot);
  return r;
}

TEST(Shot, ShiftedDarkFrameIsAlignedAndCropped) {
  // A flat lens: the ghost stages compare the frames without their luminance shading, whose fall-off
  // does not move with the scene, and this measure is about the alignment alone.
  ShiftRun still = run_shifted(0, 0, 768, 576, 0.0f);
  ShiftRun moved = run_shifted(12, -8, 768, 576, 0.0f);
  ASSERT_EQ(still.status, kOk);
  ASSERT_EQ(moved.status, kOk);
  const int w = moved.burst.width();
  const int h = moved.burst.height();
  const __tag_rect r = moved.shot.param.out_rect;
  // The crop keeps 8 columns and 2 rows from every frame's valid area. The frame covers all but the
  // 8 top rows (2 at quarter size) and at least the 12 right columns (3 at quarter size; the warp's
  // area is found by blocks, so up to 4 more quarter columns may go).
  EXPECT_EQ(r.left, 8);
  EXPECT_EQ(r.top, 2 + 4 * 2);
  EXPECT_EQ(r.bottom, h - 2);
  EXPECT_EQ(r.right % 4, 0);
  EXPECT_LE(r.right, w - 8 - 4 * 3);
  EXPECT_GE(r.right, w - 8 - 4 * 7);
  // Where the reference clips the dark frame carries the picture: aligned, it matches the still shot.
  double diff = 0;
  int count = 0;
  for (int y = 16; y < r.bottom - 16; ++y)
    for (int x = 16; x < r.right - 16; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (moved.burst.truth.radiance[3 * i + 1] < 1.3f) continue;
      diff += std::abs(static_cast<int>(moved.shot.y[i]) - static_cast<int>(still.shot.y[i]));
      ++count;
    }
  ASSERT_GT(count, 100);
  // Along the clip borders the highlight-ghost pass may blend a little more of the dark frame in
  // than the still shot does; a double edge of the 12-pixel shift costs tens of codes.
  EXPECT_LT(diff / count, 6.0);
}

// Each frame carries its own table, and the picture takes the reference's: a table a quarter stronger
// than the shot's brightens the picture when every frame carries it, exactly as much when the reference
// alone does, and not at all when any other frame (the first one among them) does.
TEST(Shot, EachFrameTakesItsOwnLensShading) {
  constexpr int kEvery = -1, kNone = -2;
  auto mean_luma = [](int stronger_frame) {
    sim::Burst burst;
    test::EngineShot shot;
    make_small_shot(burst, shot);
    shot.param.force_mode = 2;
    _tag_ZEL_LenshadingTable stronger = shot.param.lscTable;
    for (auto& grid : stronger.flscTable)
      for (float& g : grid) g *= 1.25f;
    for (int i = 0; i < static_cast<int>(shot.frames.size()); ++i)
      if (stronger_frame == kEvery || stronger_frame == i) shot.frames[i].lsc = &stronger;
    EXPECT_EQ(run_shot(shot), kOk);
    double sum = 0;
    for (uint16_t v : shot.y) sum += v;
    return sum / static_cast<double>(shot.y.size());
  };
  const double none = mean_luma(kNone);
  const double every = mean_luma(kEvery);
  EXPECT_GT(every, none + 20.0) << none;
  sim::Burst burst;
  test::EngineShot probe;
  make_small_shot(burst, probe);
  int changed = 0;
  for (int i = 0; i < static_cast<int>(probe.frames.size()); ++i) {
    const double one = mean_luma(i);
    if (i == 0) {
      EXPECT_EQ(one, none) << "the first frame's table reached the reference";
    }
    if (one == none) continue;
    ++changed;
    EXPECT_EQ(one, every) << "frame " << i;
  }
  EXPECT_EQ(changed, 1);
}

TEST(Shot, ShiftBeyondTheCropLimitBypassesTheFusion) {
  ShiftRun moved = run_shifted(40, 0);
  ASSERT_EQ(moved.status, kOk);
  const __tag_rect r = moved.shot.param.out_rect;
  EXPECT_EQ(r.right - r.left, moved.burst.width());
  EXPECT_EQ(r.bottom - r.top, moved.burst.height());
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

// The bright object moves between frames: the picture shows it where the reference does, and the
// background where only the darker frames saw it.
TEST(Shot, MovingBrightObjectAppearsOnce) {
  // The truth is drawn for one reference; take the burst whose reference the engine also chooses.
  sim::Burst burst;
  test::EngineShot shot;
  for (int reference : {4, 3, 2}) {
    sim::BurstConfig config;
    config.width = 384;
    config.height = 288;
    config.shake_px = 0;
    config.shake_deg = 0;
    config.reference = reference;
    burst = sim::simulateBurst(config);
    shot = test::EngineShot();
    test::fill_engine_shot(burst, shot);
    shot.param.force_mode = 2;
    ASSERT_EQ(run_shot(shot), kOk);
    if (shot.param.ref_idx == reference) break;
  }
  ASSERT_EQ(shot.param.ref_idx, burst.truth.reference);
  const std::vector<uint8_t>& moved = burst.truth.motion_masks[0];
  std::vector<double> at_reference, elsewhere;
  for (size_t i = 0; i < moved.size(); ++i) {
    if (!moved[i]) continue;
    const float g = burst.truth.radiance[3 * i + 1];
    if (g > 1.5f) at_reference.push_back(shot.y[i]);
    if (g < 0.6f) elsewhere.push_back(shot.y[i]);
  }
  ASSERT_GT(at_reference.size(), 30u);
  ASSERT_GT(elsewhere.size(), 30u);
  EXPECT_GT(mean(at_reference), 700);  // without the ghost rule the low frame shows background: 546
  EXPECT_LT(mean(elsewhere), mean(at_reference) - 150);
}

// A full-size shot with a face, sky and a moving bright object, with the host's default parameters:
// the highlight-ghost pass masks the face through Vismet, the sky thread segments the under-exposed
// frames into a sky mask, the stages log what they measure, and the picture is whole.
TEST(Shot, FaceSkyAndMovingHighlightReachEveryMask) {
  sim::BurstConfig config;
  config.width = 2048;
  config.height = 1536;
  config.face = true;
  config.shake_px = 0;
  config.shake_deg = 0;
  config.object_row = 0.2;  // across the sky
  sim::Burst burst = sim::simulateBurst(config);
  test::EngineShot shot;
  test::fill_engine_shot(burst, shot);
  int32_t orientation = 1;
  shot.param.faces = {1, burst.faces.pFaceRects, &orientation};
  shot.param.loglevel = 2;
  shot.param.force_mode = 2;
  std::string log;
  ASSERT_EQ(run_logging_shot(shot, log), kOk);
  // The frame set's records, the face mask's module and pool, the sky thread and its measurement.
  for (const char* line :
       {"bayer=0,depth=14,total_gain=", "VismetExtract version: ", "get_face_mask, ptr_cur = ",
        "VISMET_Create end and return 0", "device_orient=0", "sky pixel num",
        "avg_ref_face = ", "extreme_low=", "D/QB: trace 0 thread ZEL_Thread2"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(std::count(shot.y.begin(), shot.y.end(), uint16_t{0xABCD}), 0);
  EXPECT_EQ(std::count(shot.uv.begin(), shot.uv.end(), uint16_t{0xABCD}), 0);
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

// A bracket of one exposure: no frame to align, no ghost and no low frame, but the reference's preview
// still finds the portrait, whose mask the noise backfill and the fusion protect.
TEST(Shot, OneFrameBracketStillFindsThePortrait) {
  sim::BurstConfig config;
  config.evs = {0.0f, 0.0f, 0.0f, 0.0f};
  config.face = true;
  sim::Burst burst = sim::simulateBurst(config);
  test::EngineShot shot;
  test::fill_engine_shot(burst, shot);
  shot.param.faces.lFaceNum = burst.faces.i32FaceNum;
  shot.param.faces.pFaceRects = burst.faces.pFaceRects;
  shot.param.loglevel = 2;
  std::string log;
  ASSERT_EQ(run_logging_shot(shot, log), kOk);
  EXPECT_NE(log.find("[0]fusion num: 1"), std::string::npos);
  EXPECT_NE(log.find("get_portrait_face_mask"), std::string::npos);
  EXPECT_NE(log.find("por_ovp_ratio = "), std::string::npos);
  EXPECT_NE(log.find(",step0="), std::string::npos);
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

// Bayer output: the picture mosaicked back at the host's depth with the white balance taken out, so
// a grey's red and blue sites keep the sensor's response relative to green.
TEST(Shot, BayerOutputKeepsTheSensorsResponse) {
  sim::Burst burst;
  test::EngineShot shot;
  make_small_shot(burst, shot);
  shot.param.force_mode = 2;
  shot.param.output_mode = 1;
  ASSERT_EQ(run_shot(shot), kOk);
  const int w = burst.width();
  double sum[4] = {};
  int count[4] = {};
  for (int y = 0; y < burst.height(); ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      ASSERT_LE(shot.y[i], 1023);
      const float* bgr = &burst.truth.radiance[3 * i];
      if (bgr[1] < 0.1f || bgr[1] > 0.7f || std::fabs(bgr[0] - bgr[1]) > 0.02f * bgr[1] ||
          std::fabs(bgr[2] - bgr[1]) > 0.02f * bgr[1])
        continue;
      const int phase = 2 * (y & 1) + (x & 1);  // RGGB
      sum[phase] += shot.y[i];
      ++count[phase];
    }
  ASSERT_GT(count[0], 20);
  ASSERT_GT(count[3], 20);
  const double g = (sum[1] + sum[2]) / (count[1] + count[2]);
  EXPECT_NEAR(sum[0] / count[0] / g, 0.5, 0.05);   // red response
  EXPECT_NEAR(sum[3] / count[3] / g, 0.65, 0.06);  // blue response
}

}  // namespace
}  // namespace vorta

namespace vorta {
namespace {

// A folder of the test's own for a shot's dumps, removed afterwards.
struct DumpFolder {
  explicit DumpFolder(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~DumpFolder() { std::filesystem::remove_all(path); }
  /// A dump's size; -1 when it was not written.
  intmax_t size(const std::string& name) const {
    const std::filesystem::path file = path / name;
    return std::filesystem::exists(file) ? static_cast<intmax_t>(std::filesystem::file_size(file)) : -1;
  }
  const std::filesystem::path path;
  const std::string text = path.string();
};

// One shot on the reference road at log level 6, its dumps named "t_..." in `folder`: the stages' by
// the dump folder and name, the multi-frame step's results by the multi-frame dump prefix.
Status run_dumping_shot(test::EngineShot& shot, const DumpFolder& folder) {
  shot.param.force_mode = 2;
  shot.param.loglevel = 6;
  shot.param.dumppath = folder.text.c_str();
  shot.param.dumpname = "t";
  std::snprintf(shot.param.mf_dump_prefix, sizeof shot.param.mf_dump_prefix, "%s/t", folder.text.c_str());
  std::string log;
  return run_logging_shot(shot, log);
}

// At log level 6 the first ghost stage writes its quarter-size images into the run's dump folder
// (a three-frame bracket: the extra image of frame 0 at the middle frame's exposure too), and the
// multi-frame step its result.
TEST(Shot, GhostStagesDumpTheirImagesAtLevelSix) {
  sim::BurstConfig config;
  config.width = 384;
  config.height = 288;
  config.shake_px = 0;
  config.shake_deg = 0;
  sim::Burst burst = sim::simulateBurst(config);
  test::EngineShot shot;
  test::fill_engine_shot(burst, shot);
  const DumpFolder folder("ghost_dumps");
  ASSERT_EQ(run_dumping_shot(shot, folder), kOk);
  for (const char* name :
       {"t_w_gray_adjust_warp_0_96x72.gray", "t_w_gray_adjust_warp_1_96x72.gray",
        "t_warp_gray_adjust_indeghostp1_0_96x72.gray", "t_optical_flow_x_indeghostp1_0_96x72.gray",
        "t_optical_flow_y_indeghostp1_0_96x72.gray", "t_map_x_indeghostp1_0_96x72.gray",
        "t_map_y_indeghostp1_0_96x72.gray", "t_w_gray_adjust_warp_3_96x72.gray"})
    EXPECT_EQ(folder.size(name), 96 * 72) << name;
  EXPECT_EQ(folder.size("t_tolq_384x288.bgr16"), 384 * 288 * 6);
  // The alignment images, the sky segmentation's inputs and the fusion driver's images.
  struct Dump {
    const char* name;
    intmax_t bytes;
  };
  for (const Dump& d :
       {Dump{"t_frames_ori_00_288x384_0.raw", 384 * 288 * 2},
        Dump{"t_frames_ori_00_288x384_2.raw", 384 * 288 * 2},
        Dump{"t_gray_adjust_before_2_96x72.gray", 96 * 72}, Dump{"t_gray_2_96x72.gray", 96 * 72},
        Dump{"t_gray_0_96x72.gray", 96 * 72}, Dump{"t_w_gray_adjust_before_1_96x72.gray", 96 * 72},
        Dump{"t_gray_adjust_before_3_96x72.gray", 96 * 72},
        Dump{"t_optical_flow_x_inmatrixcalc_0_96x72.gray", 96 * 72},
        Dump{"t_optical_flow_y_inmatrixcalc_1_96x72.gray", 96 * 72},
        Dump{"t_bgr_ccm[01]_96x72.bgr24", 96 * 72 * 3}, Dump{"t_bgr_low_384x288.bgr16", 384 * 288 * 6},
        Dump{"t_bgr_ref_384x288.bgr16", 384 * 288 * 6}, Dump{"t_large_mask_384x288.gray", 384 * 288},
        Dump{"t_bgr_high_before_hdr_384x288.bgr16", 384 * 288 * 6},
        Dump{"t_bgr_low_before_hdr_384x288.bgr16", 384 * 288 * 6},
        Dump{"t_bgr_res_384x288.bgr16", 384 * 288 * 6},
        Dump{"t_tolq_rgbcalmora_384x288.bgr16", 384 * 288 * 6}})
    EXPECT_EQ(folder.size(d.name), d.bytes) << d.name;
}

// The sky thread segments the under-exposed frames of a picture large enough for it (quarter size at
// least 384 on its short side): at log level 6 each frame's mask and the merged one are dumped, and
// the merged mask marks the sky across the top of the scene, none of the ground at its foot. The low
// frame's warp, scaling and blend time their steps under their own title, and
// the fusion driver dumps both images at the gains that bring them to one exposure.
TEST(Shot, TheSkyStepDumpsEachMaskAndTheMergedOne) {
  sim::BurstConfig config;
  config.width = 1536;
  config.height = 1536;
  config.shake_px = 0;
  config.shake_deg = 0;
  sim::Burst burst = sim::simulateBurst(config);
  test::EngineShot shot;
  test::fill_engine_shot(burst, shot);
  const DumpFolder folder("sky_dumps");
  ::testing::internal::CaptureStdout();
  const Status status = run_dumping_shot(shot, folder);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, kOk);
  const int w = burst.width() / 4, h = burst.height() / 4;
  const std::string size = std::to_string(w) + "x" + std::to_string(h) + ".gray";
  for (const std::string& name :
       {"t_sky_mask[00]_" + size, "t_sky_mask[01]_" + size, "t_sky_mask_merge_" + size})
    EXPECT_EQ(folder.size(name), w * h) << name;
  const std::string full = std::to_string(burst.width()) + "x" + std::to_string(burst.height()) + ".bgr";
  for (const std::string& name : {"t_FusionGainLow_" + full, "t_FusionGainRef_" + full})
    EXPECT_EQ(folder.size(name), 3 * burst.width() * burst.height()) << name;
  struct Timer {
    const char* title;
    std::vector<std::string> steps;
  };
  for (const Timer& t : {Timer{"raw_warp_preprocess_se_p1 -||",
                               {"raw_warp", "scaleRaw", "scaleRaw", "resize large_mask", "LinearFusionRaw"}}})
    EXPECT_EQ(timer_steps(out, t.title), t.steps) << t.title;
  std::ifstream file(folder.path / ("t_sky_mask_merge_" + size), std::ios::binary);
  const std::vector<char> merged((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(static_cast<int>(merged.size()), w * h);
  const auto marked = [](char v) { return v != 0; };
  EXPECT_GT(std::count_if(merged.begin(), merged.begin() + 8 * w, marked), 4 * w);
  EXPECT_EQ(std::count_if(merged.end() - 8 * w, merged.end(), marked), 0);
}

// A portrait whose bright moving patch leaves a highlight ghost: the DIS pass reshapes the ghost
// masks around the face and, at log level 6, dumps both as they leave that step.
TEST(Shot, TheDisPassDumpsTheSkinModifiedGhostMasksOfAPortrait) {
  sim::BurstConfig config;
  config.face = true;
  config.shake_px = 0;
  config.shake_deg = 0;
  config.object_row = 0.2;  // across the sky
  sim::Burst burst = sim::simulateBurst(config);
  ASSERT_GT(burst.faces.i32FaceNum, 0);
  test::EngineShot shot;
  test::fill_engine_shot(burst, shot);
  shot.param.faces.lFaceNum = burst.faces.i32FaceNum;
  shot.param.faces.pFaceRects = burst.faces.pFaceRects;
  const DumpFolder folder("skin_dumps");
  ASSERT_EQ(run_dumping_shot(shot, folder), kOk);
  const int w = burst.width() / 4, h = burst.height() / 4;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string ref = "t_skin_modify_hl_ghost_" + size + ".gray";
  for (const std::string& name :
       {ref, "t_skin_modify_hl_ghost_mid_" + size + ".gray", "t_portraitmask_out_" + size + ".gray"})
    EXPECT_EQ(folder.size(name), w * h) << name;
  EXPECT_EQ(folder.size("t_portraitmask_in_" + size + ".bgr24"), 3 * w * h);
  // The reference's mask holds the patch's ghost.
  std::ifstream file(folder.path / ref, std::ios::binary);
  const std::vector<char> mask((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_GT(std::count(mask.begin(), mask.end(), static_cast<char>(255)), 0);
}

}  // namespace
}  // namespace vorta
