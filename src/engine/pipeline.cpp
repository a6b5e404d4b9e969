#include "engine/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/camera_profile.h"
#include "engine/format_text.h"
#include "engine/frame_set.h"
#include "engine/gpu_twins.h"
#include "engine/low_frame_denoise.h"
#include "engine/multi_frame_step.h"
#include "engine/output_conversion.h"
#include "engine/output_scratch.h"
#include "engine/preprocess.h"
#include "engine/trace.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/dump.h"
#include "image/mqv/ion_buffer.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "runtime/base/aligned_block.h"
#include "runtime/base/progress.h"
#include "stages/fusion/linear_gray_output.h"
#include "stages/pixels/frame_demosaic.h"
#include "stages/pixels/noise_backfill.h"
#include "stages/pixels/purple_fringe.h"
#include "stages/raw/display_gamma.h"
#include "stages/raw/lens_shading.h"
#include "stages/raw/normalize14.h"

namespace vorta {

RunSharedBuffers::~RunSharedBuffers() { release(); }

const ion_buf& RunSharedBuffers::allocate(int32_t bytes) {
  ion_buf b;
  void* ptr = nullptr;
  if (mqv::vortahdr_ion_malloc(ion_handle_, bytes, &ptr, &b.fd) != 0) ptr = nullptr;
  b.ptr = static_cast<uint8_t*>(ptr);
  b.size = bytes;
  b.index = static_cast<int32_t>(list_.size());
  list_.push_back(b);
  return list_.back();
}

void RunSharedBuffers::release() {
  for (const ion_buf& b : list_)
    if (b.ptr) mqv::vortahdr_ion_free(ion_handle_, b.size, b.ptr, b.fd);
  list_.clear();
}

namespace {

constexpr int kBgrBits = 14;
constexpr int kMaxMode = static_cast<int>(MultiFrameMode::kPlev);
constexpr int kLinearGrayBits = 10;
constexpr float kUnitGains[3] = {1.0f, 1.0f, 1.0f};
// The portrait input mode skips the fusion when more highlight ghost than this lies on the portrait.
constexpr int kPortraitGhostMax = 25;
constexpr uint8_t kPortraitGhostLevel = 32;

// A host's optional linear gray plane: its pointer goes to the log and, when it has pixels, its shape
// too, and `into` views them (16 bits); without pixels `into` stays as it was.
void take_linear_gray(const KoviOFFSCREEN* g, mqv::Mat& into, const char* pointer_line,
                      const char* shape_line) {
  MQV_LOG_AT(2, pointer_line, static_cast<const void*>(g));
  if (!g || !g->ppu8Plane[0]) return;
  MQV_LOG_AT(2, shape_line, g->i32Width, g->i32Height, g->pi32Pitch[0], static_cast<void*>(g->ppu8Plane[0]));
  into = mqv::Mat(g->i32Height, g->i32Width, mqv::MQV_16UC1, g->ppu8Plane[0], g->pi32Pitch[0]);
}

// One run of the body: the records it owns live here and go on every exit.
class Pipeline {
 public:
  Pipeline(const PipelineIo& io, bool* bgr_written)
      : io_(io),
        param_(*io.param),
        handle_(*io.handle),
        bgr_written_(bgr_written),
        sw_("Keshdr_Lite"),
        profile_(handle_.run.profile),
        shared_buffers_(*io.shared_buffers) {}

  Status run();
  void deliverMultiFrameResult();

 private:
  Status setUp();
  void setEpParam();
  Status deliverLastFrame(Status why);
  void prepareMultiFramePlanes();
  void copyShadingTables();
  void applyLumShading();
  Status bypassFusion();
  Status startMultiFrame();
  Status shadeBracket();
  void dumpFrames(const std::vector<_tag_RAWImage>& frames, const char* label) const;
  Status cancelPoint();
  Status finishMultiFrame();
  Status backfillRgbNoise(const mqv::Mat& portrait_mask, const mqv::Mat& sky_weight);
  void releaseFusedPicture();

  const PipelineIo& io_;
  BRHDR_Param& param_;
  BRHDR_Handle& handle_;
  bool* bgr_written_;
  mqv::StopWatch sw_;
  int w_ = 0;
  int h_ = 0;
  const CameraProfile& profile_;  ///< the run's camera-mode row
  effect_param effect_{};
  BurstPlan plan_;
  mqv::Mat bgr_mat_;
  RunSharedBuffers&
      shared_buffers_;  ///< the run entry's: outlives the multi-frame step, which writes into them
  std::vector<mqv::Mat> mf_planes_;
  int32_t plane_fds_[3] = {0, 0, 0};  ///< the shared-memory descriptors of the planes of modes 0 to 3
  std::vector<_tag_ZEL_LenshadingTable> lsc_copies_;  ///< one per bracket frame, its own table
  mqv::Mat lum_grid_;  ///< the last bracket frame's luminance grid, when the pipeline splits
  mqv::Mat lum_map_;   ///< the same at half the frame size, Q10
  SYNC_SIGNAL signal_;
  std::unique_ptr<MultiFrameStep> multi_frame_;
  Status preprocess_status_ = kOk;
};

Status Pipeline::cancelPoint() { return body_cancel_point(io_.cb, io_.user); }

Status Pipeline::setUp() {
  param_.ai_workmode = 1;
  std::vector<_tag_RAWImage>& work = *io_.work_frames;
  w_ = work[0].i32Width;
  h_ = work[0].i32Height;
  MQV_LOG_AT(2, "openlowCalmora %d", open_low_calmora(handle_.run, work) ? 1 : 0);
  format_text(effect_.dump_name, "%s", param_.mf_dump_prefix);
  MQV_LOG_AT(2, "param_log begin");
  param_log(io_.mem_mgr, &handle_, work, static_cast<int>(work.size()), &param_, io_.out);
  MQV_LOG_AT(2, "param_log end");
  stopwatch_step(&sw_, "param_log");
  MQV_LOG_AT(2, "preprocess begin");
  preprocess_status_ = preprocess_keshdr(work, *io_.frames, plan_, effect_, param_, profile_.switches, io_.cb,
                                         io_.user, handle_);
  MQV_LOG_AT(2, "preprocess end and return %d", static_cast<int>(preprocess_status_));
  stopwatch_step(&sw_, "preprocess");
  if (plan_.fusion_num != 2) effect_.input_ob_compensation = 0;
  MQV_LOG_AT(2, "[0]fusion num: %d, raw_clm_seperate: %d, raw_clm_log: %d", plan_.fusion_num,
             effect_.raw_clm_seperate, effect_.raw_clm_log);
  take_linear_gray(param_.pSmallLinearGray, effect_.small_linear_gray, "pBrharam->pSmallLinearGray = %p",
                   "pBrharam->pSmallLinearGray[w,h,p,data] = [%d,%d,%d,%p]");
  take_linear_gray(param_.pFullLinearGray, effect_.full_linear_gray, "pBrharam->pFullLinearGray = %p",
                   "pBrharam->pFullLinearGray[w,h,p,data] = [%d,%d,%d,%p]");
  setEpParam();
  stopwatch_step(&sw_, "SetEpParam");
  return preprocess_status_;
}

void Pipeline::setEpParam() {
  Tuning_Param& t = param_.tuning_param;
  t.face_highlight_thres = 3 * std::clamp(t.face_highlight_thres, -10, 10) + 192;
  effect_.tuning_param = t;
  effect_.tuning_param.face_highlight_thres =
      srgb_table10()[builtin_face_curve()[4 * t.face_highlight_thres]] >> 2;
  if (!plan_.mf.empty()) {
    float clamp = plan_.mf[0].fDarkBoostGain;
    clamp = std::min(clamp, 16.0f);
    effect_.fusion_ev_gain = clamp < 1.0f ? 1.35f : clamp;
  }
  effect_.face_num = std::max(param_.faces.lFaceNum, 0);
  const PipelineModeValues& v = profile_.values;
  effect_.plev_gain_scale = v.gain_scale_by_option && effect_.mode_option != 0 ? 0.1f : v.plev_gain_scale;
  effect_.face_protect_level = v.face_protect_level;
  effect_.face_blend_levels = v.face_blend_levels;
  effect_.post_color_match = v.post_color_match;
  effect_.mode_ghost_check = v.mode_ghost_check;
  effect_.mode_dis_flag_a = v.dis_saturation_checks;
  effect_.mode_dis_flag_b = v.dis_portrait_rule;
  effect_.linear_g_early = v.linear_g_early;
  effect_.raw_clm_seperate = effect_.raw_clm_log = v.raw_clm;
  MQV_LOG_AT(2, "[1]fusion num: %d, raw_clm_seperate: %d, raw_clm_log: %d", plan_.fusion_num,
             effect_.raw_clm_seperate, effect_.raw_clm_log);
}

// A run that can't be planned still delivers the last working frame, shaded and demosaiced.
Status Pipeline::deliverLastFrame(Status why) {
  MQV_LOG_AT(3, "preprocess fail and return %d", static_cast<int>(why));
  *bgr_written_ = deliver_last_working_frame(*io_.work_frames, param_, w_, h_, io_.bgr) == kOk;
  return why;
}

void Pipeline::prepareMultiFramePlanes() {
  bgr_mat_ = mqv::Mat(h_, w_, mqv::MQV_16SC3, io_.bgr);
  if (leaves_colour_planes(handle_.sr_mode)) {
    // The planes reuse the multi-frame frames' buffers; missing ones get shared buffers of the run.
    for (int i = 0; i < 3; ++i) {
      if (i < static_cast<int>(plan_.mf.size())) {
        mf_planes_.emplace_back(h_, w_, mqv::MQV_16SC1, plan_.mf[i].data, plan_.mf[i].step);
        plane_fds_[i] = plan_.mf[i].fd;
        continue;
      }
      const ion_buf& b = shared_buffers_.allocate(2 * w_ * h_);
      plane_fds_[i] = b.fd;
      // A buffer that cannot be had leaves the step a plane of its own.
      if (b.ptr)
        mf_planes_.emplace_back(h_, w_, mqv::MQV_16SC1, b.ptr);
      else
        mf_planes_.emplace_back(h_, w_, mqv::MQV_16SC1);
    }
  } else {
    mf_planes_.emplace_back(h_, w_, mqv::MQV_16SC3, io_.bgr + static_cast<size_t>(3) * w_ * h_);
  }
}

Status Pipeline::startMultiFrame() {
  if (handle_.sr_mode < 0 || handle_.sr_mode > kMaxMode) {
    MQV_LOG("sr_mode = %d not supported", handle_.sr_mode);
    return kInvalidArgument;
  }
  MultiFrameJob job;
  job.handle = &handle_;
  job.frames = plan_.mf;
  job.count = plan_.mf_frame_count;
  job.lsc = lsc_copies_.back();
  job.param = &param_;
  job.effect = effect_;
  job.result = bgr_mat_;
  job.result_fd = io_.bgr_fd;
  job.planes = mf_planes_;
  job.signal = &signal_;
  job.cb = io_.cb;
  job.user = io_.user;
  multi_frame_ = std::make_unique<MultiFrameStep>(std::move(job));
  return kOk;
}

// Each bracket frame keeps its own table. When the pipeline applies the luminance shading itself,
// the copies keep their colour part and the last frame's luminance part remains in lum_grid_.
void Pipeline::copyShadingTables() {
  lsc_copies_.clear();
  for (const _tag_RAWImage& f : plan_.hdr) {
    if (f.lsc && check_lens_shading(*f.lsc, plan_.mf[0].fWbGains) == kOk) {
      lsc_copies_.push_back(*f.lsc);
    } else {
      if (f.lsc) MQV_LOG("frame %p: its lens-shading table is unusable, the shot's is taken", f.data);
      lsc_copies_.push_back(param_.lscTable);
    }
  }
  if (plan_.fusion_num <= 0 || !effect_.lum_shading_by_pipeline) return;
  for (_tag_ZEL_LenshadingTable& copy : lsc_copies_) {
    // A disabled table shades nothing: its luminance part is unity, which no map expresses.
    if (copy.enable_lsc)
      split_color_lum_shading(&copy, lum_grid_, kUnitGains);
    else
      lum_grid_.release();
  }
}

// The luminance part of the shading on the multi-frame result of a run that ends without fusion.
void Pipeline::applyLumShading() {
  if (effect_.lum_shading_by_pipeline && !lum_map_.empty()) apply_lsc_lum(bgr_mat_, lum_map_, kBgrBits);
}

// The multi-frame result is the picture; the host's linear gray images are computed from it only in
// the one camera mode that asks for them.
Status Pipeline::bypassFusion() {
  applyLumShading();
  if (!effect_.small_linear_gray.empty()) effect_.small_linear_gray.setTo(0);
  if (!effect_.full_linear_gray.empty()) effect_.full_linear_gray.setTo(0);
  param_.out_rect = {0, 0, w_, h_};
  if (profile_.has(kBypassLinearGray)) {
    cv::Mat small_out = mqv::cvView(effect_.small_linear_gray);
    cv::Mat full_out = mqv::cvView(effect_.full_linear_gray);
    cv::Mat gray = mqv::cvView(output_scratch::bypass_linear_gray(io_.out, w_, h_));
    get_linear_gray_for_output(mqv::cvView(bgr_mat_), kBgrBits, kLinearGrayBits, mqv::cvView(lum_map_),
                               small_out, full_out, (*io_.work_frames)[0].ccm, gray);
  }
  MQV_LOG("fusion bypassed: the multi-frame result is the picture");
  return kOk;
}

void Pipeline::dumpFrames(const std::vector<_tag_RAWImage>& frames, const char* label) const {
  const mqv::DumpTarget& dump = handle_.run.dump;
  for (size_t i = 0; i < frames.size(); ++i)
    mqv::dump_raw(dump, frames[i].data, 2 * w_ * h_,
                  mqv::dump_frame_path(dump, label, w_, h_, static_cast<int>(i), "raw"));
}

Status Pipeline::shadeBracket() {
  mqv::Mat lsc_mat = output_scratch::shading_gain(io_.out, w_, h_);
  stopwatch_step(&sw_, "lsc_resize");
  const _tag_RAWImage& first = (*io_.work_frames)[0];
  const mqv::DumpTarget& dump = handle_.run.dump;
  for (size_t i = 0; i < plan_.hdr.size(); ++i) {
    lsc_resize(&lsc_copies_[i], lsc_mat, first.bayer, plan_.mf[0].fWbGains);
    _tag_RAWImage& f = plan_.hdr[i];
    mqv::dump_raw(dump, lsc_mat.data, 2 * lsc_mat.rows * lsc_mat.cols, "%s/%s_lsc_map_%d.raw", dump.folder,
                  dump.prefix, static_cast<int>(i));
    mqv::dump_raw(dump, f.data, 2 * w_ * h_,
                  mqv::dump_frame_path(dump, "HDRArray_inlsc", w_, h_, static_cast<int>(i), "raw"));
    const bool keep_below_black =
        effect_.input_ob_compensation == 1 && plan_.fusion_num == 2 && i + 1 < plan_.hdr.size();
    RETURN_IF_ERROR(shade_to14b(gpu_module(handle_), f, lsc_mat, keep_below_black));
  }
  dumpFrames(plan_.hdr, "HDRArray_ori_01");
  return kOk;
}

// Joins the step once. From then its result is the picture, until the fusion overwrites it.
Status Pipeline::finishMultiFrame() {
  const bool first = !multi_frame_->joined();
  const Status status = multi_frame_->join();
  if (status != kOk) effect_.mf_status = status;
  if (first) *bgr_written_ = multi_frame_->made_picture();
  return status;
}

// A run that stopped or failed before the step's join still delivers the step's picture.
void Pipeline::deliverMultiFrameResult() {
  // The run already answers its own failure; the step's is kept in mf_status by the join.
  if (multi_frame_ && !multi_frame_->joined()) static_cast<void>(finishMultiFrame());
}

Status Pipeline::backfillRgbNoise(const mqv::Mat& portrait_mask, const mqv::Mat& sky_weight) {
  // Faces keep their own intensity under the portrait mask, the sky its own under the sky weight.
  mqv::Mat masks = output_scratch::rgb_backfill_masks(io_.out, w_, h_);
  pack_full_masks(portrait_mask, sky_weight, masks);
  RgbBackfill k;
  k.bits = kBgrBits;
  k.base = effect_.ai_intensity;
  k.face = effect_.ai_intensity_face;
  k.sky = effect_.ai_intensity_sky;
  k.highlight_ratio = effect_.ai_intensity_highlight_ratio;
  k.shadow_ratio = effect_.ai_intensity_shadow_ratio;
  k.face_highlight_ratio = effect_.ai_intensity_face_highlight_ratio;
  k.face_shadow_ratio = effect_.ai_intensity_face_shadow_ratio;
  Status s = kOk;
  if (leaves_colour_planes(handle_.sr_mode)) {
    MQV_LOG_AT(1, "fd_channel=[%d,%d,%d], bgr_fd=%d, buffer_raw_ion.fd=%d", plane_fds_[0], plane_fds_[1],
               plane_fds_[2], io_.bgr_fd, param_.output_fd);
    s = backfill_rgb_channels(gpu_module(handle_), mf_planes_, bgr_mat_, k, masks);
  } else if (profile_.switches.tuned_backfill == 1) {
    s = backfill_rgb_lumnoise_with_mask_tunning(mf_planes_[0], bgr_mat_, k, masks);
  } else {
    s = backfill_rgb(gpu_module(handle_), mf_planes_[0], bgr_mat_, k, masks);
  }
  if (s == kInvalidArgument) {
    MQV_LOG("backfill_rgb_noise: intensity %d out of range, backfill skipped", k.base);
    return kOk;
  }
  return s;
}

// In the Plev modes the buffer's second picture, the merely fused one, is read by the backfill alone:
// its pages go back before the fusion, which would otherwise hold them (a full-size BGR image) beside
// its own images.
void Pipeline::releaseFusedPicture() {
  if (leaves_colour_planes(handle_.sr_mode)) return;
  const size_t samples = static_cast<size_t>(3) * w_ * h_;
  release_block_pages(io_.bgr, io_.bgr + samples, samples * sizeof(uint16_t));
  mf_planes_.clear();
}

Status Pipeline::run() {
  const Status pre = setUp();
  if (pre != kOk) return deliverLastFrame(pre);
  if (plan_.mf[0].fWbGains[0] < 1.001f && plan_.mf[0].fWbGains[2] < 1.001f) effect_.bayer_out_a = 0;
  effect_.use_ocl = handle_.ocl_enable;
  prepareMultiFramePlanes();
  stopwatch_step(&sw_, "buffer reuse");
  copyShadingTables();
  stopwatch_step(&sw_, "split_color_lum_shading_table");
  dumpFrames(plan_.mf, "MFArray_ori_00");
  dumpFrames(plan_.hdr, "HDRArray_ori_00");
  RETURN_IF_ERROR(startMultiFrame());
  if (effect_.lum_shading_by_pipeline && !lum_grid_.empty()) {
    get_lum_map(lum_grid_, lum_map_, w_, h_);
    stopwatch_step(&sw_, "get_lum_map");
  }
  if (param_.stepmask == kStepMaskMultiFrameOnly) {
    RETURN_IF_ERROR(finishMultiFrame());
    applyLumShading();
    return kOk;
  }
  if (param_.stepmask == kStepMaskSerial) {
    // Joined now, the step's failure still ends the run only once the low frame is made: the join keeps
    // it in mf_status, read there.
    static_cast<void>(finishMultiFrame());
    stopwatch_step(&sw_, "burst_denoise_work thread done");
  }
  RETURN_IF_ERROR(shadeBracket());
  stopwatch_step(&sw_, "apply_lsc_digitalgain");
  RETURN_IF_ERROR(cancelPoint());

  FrameSetPlan fs;
  fs.lum_map = lum_map_;
  RETURN_IF_ERROR(construct_frame_set(plan_.hdr, plan_.fusion_num, profile_, fs));
  stopwatch_step(&sw_, "keshdr construct");
  const MultiFrameHandOff hand_off{&signal_, &plan_.pre_mats[0]};
  RETURN_IF_ERROR(prepare_frame_set(plan_.hdr, plan_.fusion_num, param_, effect_, handle_, io_.out, hand_off,
                                    io_.cb, io_.user, fs, sw_));
  RETURN_IF_ERROR(cancelPoint());
  if (param_.stepmask != kStepMaskSerial) {
    MQV_LOG_AT(0, "check 1 begin");
    // The join keeps the step's failure in mf_status, which the run reads once the low frame is made.
    static_cast<void>(finishMultiFrame());
    MQV_LOG_AT(0, "check 1 end");
  }
  stopwatch_step(&sw_, "burst_denoise_work thread done");
  if (effect_.mf_status != kOk) return effect_.mf_status;
  RETURN_IF_ERROR(cancelPoint());
  RETURN_IF_ERROR(backfillRgbNoise(fs.portrait_mask, fs.sky_weight));
  stopwatch_step(&sw_, "backfill_rgb_noise_channel");
  releaseFusedPicture();
  if (param_.stepmask == kStepMaskAfterBackfill) {
    applyLumShading();
    return kOk;
  }
  if (get_purple_strength(plan_.mf[0], bgr_mat_, profile_.purple, effect_.lum_shading_by_pipeline != 0) !=
      kOk)
    MQV_LOG("reduce_rgb_purple skipped");
  stopwatch_step(&sw_, "reduce_rgb_purple");
  if (effect_.fusion_bypass) return bypassFusion();
  if (param_.input_mode == static_cast<int>(InputMode::kHostReference)) {
    const int ghosts = portrait_highlight_ghosts(fs.ghosts, fs.portrait_mask, kPortraitGhostLevel);
    MQV_LOG_AT(2, "check_portrait_highlight_ghost = %d", ghosts > kPortraitGhostMax ? 1 : 0);
    if (ghosts > kPortraitGhostMax) return kOk;
  }
  RETURN_IF_ERROR(cancelPoint());
  // The linear fusion replaces the buffer with the high halves of its linear image: a fusion that
  // stops or fails part way leaves no picture, and its status stands.
  *bgr_written_ = false;
  const Status fused = fuse_frame_set(fs, bgr_mat_, effect_, handle_, io_.out, io_.cb, io_.user);
  stopwatch_step(&sw_, "linearfusion_hdrplus");
  *bgr_written_ = fused == kOk;
  log_output_image(io_.out);
  return fused;
}

}  // namespace

bool open_low_calmora(const RunGlobals& g, const std::vector<_tag_RAWImage>& work) {
  if (!g.profile.has(kOpensLowDenoise)) return false;
  return (std::fabs(work.front().ev - work.back().ev) < 8.0f && g.low_isp_gain > 1.5f) || g.lux_index > 480;
}

Status BrisenHDR_Run_Main(const PipelineIo& io, bool* bgr_written) {
  const TraceScope trace("Func0", "ZEL_Thread0");
  Pipeline pipeline(io, bgr_written);
  const Status status = pipeline.run();
  pipeline.deliverMultiFrameResult();
  return status;
}

}  // namespace vorta
