#include "engine/frame_set.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/alignment_images.h"
#include "engine/deghost.h"
#include "engine/deghost_dis.h"
#include "engine/face_masks.h"
#include "engine/gpu_twins.h"
#include "engine/kovi_view.h"
#include "engine/low_awb.h"
#include "engine/low_frame_denoise.h"
#include "engine/output_scratch.h"
#include "engine/sky_mask.h"
#include "engine/trace.h"
#include "image/imgproc/clahe.h"
#include "image/imgproc/warp.h"
#include "image/mqv/cancel.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "image/mqv/stopwatch.h"
#include "image/mqv/zizirad.h"
#include "runtime/base/worker_thread.h"
#include "stages/fusion/hdr_fusion.h"
#include "stages/pixels/linear_fusion.h"
#include "stages/pixels/portrait_overexposure.h"
#include "stages/raw/alignment.h"
#include "stages/raw/bayer.h"
#include "stages/raw/demosaic.h"
#include "stages/raw/homography.h"
#include "stages/raw/linear_fusion_scale.h"
#include "stages/raw/previews.h"
#include "stages/raw/raw_warp.h"

namespace vorta {

namespace {

constexpr int kQuarter = 4;
// The tracker's detection grid (the larger count along the longer side), rounds per cell and cap.
constexpr int kGridLong = 5;
constexpr int kGridShort = 4;
constexpr int kTrackRounds = 5;
constexpr int kTrackPoints = 128;
// A perspective fit needs more pairs than this.
constexpr int kMinFitPairs = 2;
constexpr int kLowBits = 15;
// The fusion's pool region, set aside at the hand-off: this many bytes per pixel.
constexpr int kFusionReserveFactor = 12;
// After the linear fusion the chain's scratch is set aside again: this many runs of 4 bytes per pixel.
constexpr int kChainReserveRuns = 2;
constexpr int kChainReserveFactor = 4;
// The crop keeps this far (full-size pixels) from the edge of every frame's valid area.
constexpr int kCropMarginX = 8;
constexpr int kCropMarginY = 2;
constexpr float kUnitGains[3] = {1.0f, 1.0f, 1.0f};
constexpr int kPreviewBits = 10;
constexpr float kMaxPreviewStops = -3.0f;  ///< the preview blend is made at most this far under the reference

mqv::Mat raw_view(const _tag_RAWImage& f) {
  return mqv::Mat(f.i32Height, f.i32Width, mqv::MQV_16SC1, f.data, f.step);
}

// Warps frame f in place by its quarter-size offset fields, through the scratch plane.
void warp_frame(_tag_RAWImage& f, const mqv::Mat& ox, const mqv::Mat& oy, const KoviOFFSCREEN* scratch) {
  const mqv::Mat in = raw_view(f);
  mqv::Mat warped = output_scratch::warped_frame(scratch, f.i32Width, f.i32Height);
  warp_rawimage_by_offset(in, warped, ox, oy);
  mqv::copy_rows(warped.data, warped.step, in.data, in.step, f.i32Height,
                 static_cast<size_t>(f.i32Width) * 2);
}

// Once the low frame is fused, the hard masks and the reference's DIS offsets move into the pool, which
// the fusion gives the reference's back to; the ghost masks stay for the low-frame backfill and the
// portrait check, and the other small images are freed.
void memory_reuse_transfer(FrameSetPlan& fs, mqv::ZiziRad* pool) {
  const int r = fs.ref_index;
  // A one-frame bracket makes no hard masks.
  if (r >= 0 && r < static_cast<int>(fs.hard_mask.size())) mqv::ez_move_to_pool(pool, fs.hard_mask[r]);
  for (std::vector<mqv::Mat>* flow : {&fs.dis_flow_x, &fs.dis_flow_y})
    if (static_cast<int>(flow->size()) > r && !(*flow)[r].empty()) mqv::ez_move_to_pool(pool, (*flow)[r]);
  for (std::vector<mqv::Mat>* images :
       {&fs.images.gray_lsc, &fs.images.gray_max, &fs.images.gray_max_lsc, &fs.images.gray_adjust_lsc,
        &fs.images.small_bgr, &fs.images.small_bgr2, &fs.images.small_bgr_uchar, &fs.images.bgr_ccm,
        &fs.images.gray_ccm, &fs.linear_g, &fs.optical_flow_x, &fs.optical_flow_y, &fs.warp_gray_adjust,
        &fs.warp_gray_adjust_lsc, &fs.refactor_gray, &fs.refactor_max, &fs.dis_diff_mask})
    images->clear();
  fs.images.gray_adjust.clear();
  // The other hard masks stay: frame 1's weighs the ev-minus image of the low frame's denoise.
  for (int i = 0; i < static_cast<int>(fs.hard_mask.size()); ++i)
    if (i != r && !fs.hard_mask[i].empty()) mqv::ez_move_to_pool(pool, fs.hard_mask[i]);
  for (mqv::Mat* m :
       {&fs.ghosts.pym_diffmask, &fs.ghosts.ghost_total, &fs.ghosts.ghost_map_blur, &fs.ghosts.hl_ghost_blur,
        &fs.ghosts.hl_ghost_mid_blur, &fs.portrait_ref, &fs.portrait_ref_uchar})
    m->release();
}

// A quarter-size hard mask brought to the full frame size (bilinear), packed into the first
// width x height bytes of the scratch plane.
mqv::Mat full_size_mask(const mqv::Mat& quarter, int width, int height, const KoviOFFSCREEN* scratch) {
  mqv::Mat full = output_scratch::full_hard_mask(scratch, width, height);
  cv::Mat dst = mqv::cvView(full);
  cv::resize(mqv::cvView(quarter), dst, dst.size(), 0, 0, cv::INTER_LINEAR);
  return full;
}

// The portrait mask of the reference preview into fs.portrait_mask, and the share of its background
// that is highlight; the faces' orientation codes are rewritten in degrees.
void find_portrait(FrameSetPlan& fs, faceInfo& faces, const BRHDR_Handle& handle, float& highlight_ratio,
                   mqv::StopWatch& sw) {
  if (faces.lFaceNum > 0 && handle.lunq) {
    // A portrait that can't be segmented keeps the picture whole, only without its protection.
    const Status s =
        calc_portrait_background_highlight(fs.ref_bgr, fs.images.gray[fs.ref_index], faces, handle.lunq.get(),
                                           fs.portrait_mask, &highlight_ratio, handle.run.dump);
    if (s != kOk)
      MQV_LOG("calc_portrait_background_highlight failed with %d; no portrait mask", static_cast<int>(s));
  }
  stopwatch_step(&sw, "get_portrait_face_mask");
}

}  // namespace

// Homographies (reference -> frame) of the frames from tracked corners; the reference's, and those
// of frames that can't be fitted, are the identity.
std::vector<std::vector<double>> align_frames(const std::vector<mqv::Mat>& grays, mqv::StopWatch& sw) {
  const mqv::Mat& ref = grays.back();
  const int frames = static_cast<int>(grays.size());
  std::vector<std::vector<double>> homographies(frames, std::vector<double>(9, 0.0));
  for (auto& h : homographies) InitHomoMatrix(h);
  const KoviOFFSCREEN ref_k = kovi_view(ref, KOVI_PAF_GRAY8);
  const bool tall = ref.cols < ref.rows;
  TrackMT* tracker =
      CreateTrackMT(nullptr, &ref_k, tall ? kGridShort : kGridLong, tall ? kGridLong : kGridShort,
                    kTrackRounds, kTrackPoints, frames, nullptr, nullptr);
  if (!tracker) {
    MQV_LOG("get_warp_martix: no tracker, frames stay unaligned");
    return homographies;
  }
  stopwatch_step(&sw, "CreateTrackMT");
  MQV_LOG_AT(2, "ref img valid point %d ", tracker->point_count());
  std::vector<float> rx(kTrackPoints), ry(kTrackPoints), cx(kTrackPoints), cy(kTrackPoints);
  for (int i = 0; i + 1 < frames; ++i) {
    const KoviOFFSCREEN k = kovi_view(grays[i], KOVI_PAF_GRAY8);
    const int count = TrackFrameMT(tracker, &k, nullptr, nullptr, i, 0);
    const int valid = getValidPointPairs(tracker, i, rx.data(), ry.data(), cx.data(), cy.data());
    MQV_LOG_AT(2, "cur img %d valid point %d count %d", i, valid, count);
    fit_homography(i, ref.cols, ref.rows, {rx.data(), ry.data(), cx.data(), cy.data(), valid},
                   homographies[i]);
  }
  for (int i = 0; i < frames; ++i) {
    const std::vector<double>& m = homographies[i];
    MQV_LOG_AT(2, "homo_matrix[%d]#{%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f}", i, m[0], m[1], m[2], m[3],
               m[4], m[5], m[6], m[7], m[8]);
  }
  ReleaseTrackMT(nullptr, tracker);
  return homographies;
}

int fit_homography(int frame, int width, int height, const PointPairs& pairs,
                   std::vector<double>& homography) {
  // Unfitted, the frame keeps the plain identity (its perspective terms 0, not the model's -0).
  if (pairs.n <= kMinFitPairs) {
    InitHomoMatrix(homography);
    return 0;
  }
  double A[4] = {1, 0, 0, 1}, T[2] = {0, 0}, P[2] = {0, 0};
  const int ret =
      RansacPerspective(width, height, pairs.ref_x, pairs.ref_y, pairs.cur_x, pairs.cur_y, pairs.n, A, T, P);
  MQV_LOG_AT(2, "frame %d RansacPerspective return %d", frame, ret);
  if (ret != 0) {
    // A failed fit is no model at all: whatever the fit left behind would warp the frame wrongly.
    MQV_LOG_AT(3, "frame %d RansacPerspective failed and return %d", frame, ret);
    A[0] = A[3] = 1;
    A[1] = A[2] = T[0] = T[1] = P[0] = P[1] = 0;
  }
  CopyHomoMatrix(homography, A, T, P);
  return ret;
}

__tag_rect crop_from_valid_rects(const std::vector<__tag_rect>& valid_rect, __tag_rect crop) {
  for (const __tag_rect& v : valid_rect) {
    crop.left = std::max(crop.left, kCropMarginX + kQuarter * v.left);
    crop.top = std::max(crop.top, kCropMarginY + kQuarter * v.top);
    crop.right = std::min(crop.right, kQuarter * v.right - kCropMarginX);
    crop.bottom = std::min(crop.bottom, kQuarter * v.bottom - kCropMarginY);
  }
  return crop;
}

void raw_warp_preprocess_se_p2(const FrameSetPlan& fs, const mqv::Mat& ref_raw, const mqv::Mat& low_raw,
                               mqv::ZiziRad* pool, mqv::Mat& ref_bgr) {
  mqv::StopWatch sw("raw_warp_preprocess_se_p2 -||");
  const int r = fs.ref_index;
  mqv::Mat bgr_ref = mqv::ez_reuse(pool, fs.small_height, fs.small_width, mqv::MQV_16UC3);
  spit_raw_bgr_down4_linear10(ref_raw, bgr_ref, kUnitGains, fs.bayer, 1.0f, 0, fs.depth, true);
  float e0 = 0;
  if (fs.fusion_num >= 2) {
    // The low frame undoes its 15-bit scale; both come to the exposure ev[r] + e0, e0 at most 3 stops
    // under the reference.
    mqv::Mat bgr_low = mqv::ez_reuse(pool, fs.small_height, fs.small_width, mqv::MQV_16UC3);
    spit_raw_bgr_down4_linear10(low_raw, bgr_low, kUnitGains, fs.bayer,
                                std::exp2(static_cast<float>(fs.depth - kLowBits)), 0, fs.depth, true);
    e0 = std::max(fs.ev[0], kMaxPreviewStops);
    const float ga = std::exp2(e0 + fs.ev[r] - fs.ev[0]);
    const float gb = std::exp2(e0);
    LinearFusionRGB_scale(bgr_low, ga, bgr_ref, gb, fs.hard_mask[r], bgr_ref, kPreviewBits);
    mqv::ez_free(pool, bgr_low);
  }
  stopwatch_step(&sw, "LinearFusionRGB_scale");
  ref_bgr.create(fs.small_height, fs.small_width, mqv::MQV_8UC3);
  if (fs.fusion_num >= 2)
    apply_log_tone_preview(bgr_ref, log_tone_table(e0), kPreviewBits, ref_bgr);
  else
    rgb_lin10_to_gamma8(bgr_ref, ref_bgr);
  stopwatch_step(&sw, "rgb_lin10_to_gamma8");
  mqv::ez_free(pool, bgr_ref);
}

int portrait_highlight_ghosts(const GhostMasks& ghosts, const mqv::Mat& portrait_mask, uint8_t level) {
  if (portrait_mask.empty() || ghosts.hl_ghost.empty()) return 0;
  const int rows = std::min(ghosts.hl_ghost.rows, portrait_mask.rows);
  const int cols = std::min(ghosts.hl_ghost.cols, portrait_mask.cols);
  const bool mid = !ghosts.hl_ghost_mid.empty();
  int count = 0;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* g = ghosts.hl_ghost.ptr<uint8_t>(y);
    const uint8_t* gm = mid ? ghosts.hl_ghost_mid.ptr<uint8_t>(y) : nullptr;
    const uint8_t* p = portrait_mask.ptr<uint8_t>(y);
    for (int x = 0; x < cols; ++x)
      if ((g[x] != 0 || (gm && gm[x] != 0)) && p[x] > level) ++count;
  }
  return count;
}

bool crop_bypasses_fusion(const __tag_rect& rect, int width, int height) {
  const int max_rows = static_cast<int>(kMaxCropShare * static_cast<float>(height));
  const int max_cols = static_cast<int>(kMaxCropShare * static_cast<float>(width));
  return height - (rect.bottom - rect.top) > max_rows || width - (rect.right - rect.left) > max_cols;
}

namespace {

// A frame count that the set cannot hold refuses the shot with the check's line.
Status check_frame_count(const std::vector<_tag_RAWImage>& hdr, int fusion_num) {
  const char* failed = fusion_num < 1                              ? "fusion_num >= 1"
                       : static_cast<int>(hdr.size()) < fusion_num ? "hdrArray.size() >= _fnum"
                       : fusion_num > 3 || static_cast<int>(hdr.size()) != fusion_num
                           ? "fusion_num == 1 || fusion_num == 2 || fusion_num == 3"
                           : nullptr;
  if (!failed) return kOk;
  mqv::logAssert(failed, "Keshdr", __FILE__, __LINE__);
  return kInvalidArgument;
}

// The bracket's sizes, exposures and the reference's records; every frame starts wholly valid.
void take_bracket(FrameSetPlan& fs, const std::vector<_tag_RAWImage>& hdr, int fusion_num,
                  const CameraProfile& profile) {
  const _tag_RAWImage& ref = hdr.back();
  fs.fusion_num = fusion_num;
  fs.ref_index = fusion_num - 1;
  fs.width = ref.i32Width;
  fs.height = ref.i32Height;
  fs.small_width = fs.width / kQuarter;
  fs.small_height = fs.height / kQuarter;
  fs.bayer = hdr.front().bayer;
  fs.depth = hdr.front().depth;
  fs.ev_dark = hdr.front().ev;
  fs.ev_ref = ref.ev;
  fs.total_gain = ref.totalGain;
  fs.lux_index = ref.lLuxIndex;
  fs.device_orientation = ref.angle;
  std::memcpy(fs.ccm, ref.ccm, sizeof fs.ccm);
  const _tag_RAWImage& dark = hdr.front();
  MQV_LOG_AT(
      2,
      "bayer=%d,depth=%d,total_gain=%f,luxindex=%d,low_total_gain=%f,low_isp_gain=%f,device_orientation=%d",
      fs.bayer, fs.depth, fs.total_gain, fs.lux_index, dark.totalGain, dark.totalGain / dark.sensorGain,
      fs.device_orientation);
  fs.switches = profile.switches;
  fs.ev.clear();
  fs.shutter.clear();
  for (const _tag_RAWImage& f : hdr) {
    fs.ev.push_back(f.ev);
    fs.shutter.push_back(f.shutter);
  }
  fs.valid_rect.assign(fusion_num, __tag_rect{0, 0, fs.small_width, fs.small_height});
}

// The luminance map at the alignment images' size.
void load_lum_map(FrameSetPlan& fs) {
  fs.lum_map_small.release();
  if (!fs.lum_map.empty()) {
    fs.lum_map_small.create(fs.small_height, fs.small_width, fs.lum_map.type());
    cv::Mat small = mqv::cvView(fs.lum_map_small);
    cv::resize(mqv::cvView(fs.lum_map), small, small.size(), 0, 0, cv::INTER_LINEAR);
  }
}

// The homographies and offsets of the bracket.
void align_bracket(FrameSetPlan& fs, std::vector<_tag_RAWImage>& hdr, const effect_param& effect,
                   const BRHDR_Handle& handle, mqv::StopWatch& sw) {
  const int fusion_num = fs.fusion_num;
  mqv::StopWatch stage("get_warp_martix -||");
  fs.homographies = align_frames(
      std::vector<mqv::Mat>(fs.images.gray_adjust.begin(), fs.images.gray_adjust.begin() + fusion_num),
      stage);
  get_homo_offsets(fs, handle.run.dump);
  stopwatch_step(&stage, "get_homo_offset");
  if (!effect.linear_g_early) get_linear_g(hdr, fs, stage);
  stopwatch_step(&stage, "get_linear");
  stopwatch_step(&stage, "checkPowerTestCaseOrNot");
  MQV_LOG_AT(2, "get_warp_martix return %d", 0);
  stopwatch_step(&sw, "get_warp_martix");
}

// The hard ghost masks: the first pass, the DIS pass, the ghost-area check and the second pass.
Status find_ghosts(FrameSetPlan& fs, std::vector<_tag_RAWImage>& hdr, const mqv::Mat& lsc_mat,
                   faceInfo& faces, effect_param& effect, const BRHDR_Handle& handle, mqv::StopWatch& sw) {
  const int fusion_num = fs.fusion_num;
  const CameraProfile& profile = handle.run.profile;
  deghost_hardmask_p1(fs, lsc_mat, effect, profile.has(kGainHighlightThreshold), handle.run.dump);
  for (int i = 0; i < fusion_num; ++i) hdr[i].ev = fs.ev[i];
  stopwatch_step(&sw, "deghost_hardmask_p1");
  DisPassContext dis;
  dis.saturation_checks = dis_saturation_checks(effect);
  dis.portrait_rule = dis_portrait_rule(effect);
  dis.second_rect_search = profile.has(kSecondRectSearch);
  dis.faces = &faces;
  dis.lunq = handle.lunq.get();
  dis.pool = handle.ez_pool;
  dis.dump = handle.run.dump;
  deghost_hardmask_dis(fs, dis, effect);
  stopwatch_step(&sw, "deghost_hardmask_dis");
  if (check_ghost_area(fs, effect.mode_ghost_check != 0, faces)) {
    MQV_LOG("check_ghost_area: the bracket moved too much, fusion bypassed");
    effect.fusion_bypass = 1;
  }
  RETURN_IF_ERROR(deghost_hardmask_p2(fs, hdr));
  stopwatch_step(&sw, "deghost_hardmask_p2");

  return kOk;
}

// The first warp stage: the crop that every frame covers, the under-exposed frames warped onto the
// reference, brought to the darkest exposure on the 15-bit scale and fused pairwise under their hard
// masks into the low frame, hdr[fusion_num - 2]. The crop rectangle is written into crop; the DIS
// offsets but the reference's are released.
void raw_warp_preprocess_se_p1(FrameSetPlan& fs, std::vector<_tag_RAWImage>& hdr, __tag_rect& crop,
                               const KoviOFFSCREEN* scratch) {
  mqv::StopWatch p1("raw_warp_preprocess_se_p1 -||");
  const int fusion_num = fs.fusion_num;
  const int r = fs.ref_index;
  // The crop keeps what every frame covers after its warps, the DIS flow included.
  crop = crop_from_valid_rects(fs.valid_rect, {0, 0, fs.width, fs.height});
  MQV_LOG_AT(2, "output crop_rect={%d,%d,%d,%d}", crop.left, crop.top, crop.right, crop.bottom);
  for (int i = 0; i < r; ++i) warp_frame(hdr[i], fs.optical_flow_x[i], fs.optical_flow_y[i], scratch);
  // The middle frame's highlight ghosts follow their own flow as well.
  if (fusion_num == 3 && fs.ghosts.dis_refine[0] >= 1 && !fs.dis_flow_x[1].empty())
    warp_frame(hdr[1], fs.dis_flow_x[1], fs.dis_flow_y[1], scratch);
  // That was the last use of the DIS offsets but the reference's, which the second warp stage reads.
  for (std::vector<mqv::Mat>* flow : {&fs.dis_flow_x, &fs.dis_flow_y})
    for (int i = 0; i < static_cast<int>(flow->size()); ++i)
      if (i != r) (*flow)[i].release();
  stopwatch_step(&p1, "raw_warp");
  for (int i = 0; i < r; ++i) {
    mqv::Mat frame = raw_view(hdr[i]);
    scale_raw_to_darkest(frame, fs.depth, fs.ev_dark, fs.ev[i]);
    stopwatch_step(&p1, "scaleRaw");
  }
  for (int j = 1; j + 1 < fusion_num; ++j) {
    const mqv::Mat large_mask = full_size_mask(fs.hard_mask[j], fs.width, fs.height, scratch);
    stopwatch_step(&p1, "resize large_mask");
    mqv::Mat darker = raw_view(hdr[j - 1]);
    mqv::Mat frame = raw_view(hdr[j]);
    LinearFusionRaw_short(darker, frame, large_mask, frame);
    stopwatch_step(&p1, "LinearFusionRaw");
  }
  if (fusion_num >= 2) hdr[fusion_num - 2].depth = kLowBits;
  MQV_LOG_AT(2, "crop_rect=[%d,%d,%d,%d]", crop.top, crop.left, crop.bottom, crop.right);
}

// The sky thread joined, its masks dumped.
void join_sky(SkyDetection& sky, const FrameSetPlan& fs, const BRHDR_Handle& handle, mqv::StopWatch& sw) {
  std::vector<mqv::Mat>& sky_masks = sky.join();
  stopwatch_step(&sw, "wait_sky_detect_thread");
  for (int i = 0; i < static_cast<int>(sky_masks.size()) && i < static_cast<int>(fs.images.bgr_ccm.size());
       ++i) {
    const mqv::DumpTarget& dump = handle.run.dump;
    const mqv::Mat& picture = fs.images.bgr_ccm[i];
    mqv::dump_raw(
        dump, picture.data, 3 * picture.cols * picture.rows,
        mqv::dump_path(dump, mqv::dump_label("bgr_ccm[%02d]", i), picture.cols, picture.rows, "bgr24"));
    const mqv::Mat& mask = sky_masks[i];
    if (!mask.empty())
      mqv::dump_raw(dump, mask.data, mask.cols * mask.rows,
                    mqv::dump_path(dump, mqv::dump_label("sky_mask[%02d]", i), mask.cols, mask.rows, "gray"));
  }
}

// Sets aside one run of `factor` bytes per pixel of a w x h frame; a size past the pool's range sets
// nothing aside.
void reserve_per_pixel(mqv::ZiziRad* pool, int factor, int w, int h) {
  const int64_t bytes = int64_t{factor} * w * h;
  if (bytes <= INT32_MAX) mqv::ez_reserve_mem(pool, static_cast<int32_t>(bytes));
}

// After the hand-off the multi-frame step no longer uses its pool memory: the fusion's region is set
// aside, the images that later stages keep and the reference's pixels move into the pool, and the
// reference preview is made. The reference's pixels are given back then; its record keeps no pointer.
void hand_off_and_preview(FrameSetPlan& fs, std::vector<_tag_RAWImage>& hdr, const BRHDR_Handle& handle,
                          const MultiFrameHandOff& hand_off, mqv::StopWatch& sw) {
  if (hand_off.signal) hand_off.signal->wait();
  stopwatch_step(&sw, "wait tolq done");
  reserve_per_pixel(handle.ez_pool, kFusionReserveFactor, fs.width, fs.height);
  memory_reuse_transfer(fs, handle.ez_pool);
  stopwatch_step(&sw, "memory_reuse_transfer");
  _tag_RAWImage& ref = hdr[fs.ref_index];
  mqv::Mat* pixels = hand_off.ref_pixels;
  const bool own = pixels && !pixels->empty() && pixels->data == reinterpret_cast<uint8_t*>(ref.data);
  if (own) {
    mqv::ez_move_to_pool(handle.ez_pool, *pixels);
    ref.data = pixels->ptr<uint16_t>(0);
    ref.step = static_cast<int32_t>(pixels->step);
  }
  const mqv::Mat low = fs.fusion_num >= 2 ? raw_view(hdr[fs.fusion_num - 2]) : mqv::Mat();
  raw_warp_preprocess_se_p2(fs, raw_view(ref), low, handle.ez_pool, fs.ref_bgr);
  stopwatch_step(&sw, "raw_warp_preprocess_se_p2");
  if (own) {
    mqv::ez_free(handle.ez_pool, *pixels);
    ref.data = nullptr;
  }
}

// The fused low frame, hdr[fusion_num - 2] on the 15-bit scale: denoised on its own thread beside the
// sky weight and the portrait search, then demosaiced and white-balanced.
Status make_low_frame(FrameSetPlan& fs, std::vector<_tag_RAWImage>& hdr, faceInfo& faces,
                      effect_param& effect, BRHDR_Handle& handle, KoviOFFSCREEN* scratch, SkyDetection& sky,
                      BRHDR_ProgressCallback cb, void* user, mqv::StopWatch& sw) {
  const int fusion_num = fs.fusion_num;
  _tag_RAWImage& low_rec = hdr[fusion_num - 2];
  mqv::Mat low = raw_view(low_rec);
  LowFrameDenoise denoise(handle, effect, fusion_num, cb, user, &sw);
  if (!effect.raw_clm_seperate) {
    // The ev-minus image is the darkest frame at the 15-bit scale, before any blend; a bracket of
    // three then lends that frame's buffer to the low frame's copy before its denoise.
    denoise.take_ev_minus(hdr[0], fs.hard_mask[1]);
    denoise.start(low_rec, fusion_num >= 3 ? &hdr[fusion_num - 3] : nullptr);
  }
  const SkyResult sky_result =
      measure_sky(sky.join(), fs.homographies, fs.images.gray, effect.sky_protect_level, handle.run.dump,
                  effect.sky_weight_enable);
  fs.sky_weight = sky_result.weight;
  // The fusion takes the measured level, -1 when there is no sky to protect.
  effect.sky_protect_level = sky_result.level;
  stopwatch_step(&sw, "get_sky_mask_flag");
  find_portrait(fs, faces, handle, effect.highlight_ratio, sw);
  if (!effect.raw_clm_seperate) {
    mqv::Mat ghost;
    merge_ghost_masks(fs.ghosts, ghost);
    RETURN_IF_ERROR(denoise.finish(scratch, {fs.portrait_mask, fs.sky_weight, ghost}));
  }
  const mqv::Mat awb_mask = get_lowEx_blue_enchance_mask(low, fs, effect.awb_low_mode, &sw);
  fs.bgr_low = mqv::Mat(fs.height, fs.width, mqv::MQV_16UC3);
  RETURN_IF_ERROR(low_raw_demosaic(gpu_module(handle), low, fs.bgr_low, low_rec.bayer, kLowBits, &sw));
  // A failed demosaic leaves no low picture to fuse; a failed white balance leaves the demosaiced one.
  const Status balanced = adjust_lowImg_awb(gpu_module(handle), fs.bgr_low, awb_mask, effect.awb_low_mode,
                                            sky_result.few_clipped, handle.run.dump, &sw);
  if (balanced != kOk)
    MQV_LOG("adjust_lowImg_awb returned %d; the low frame keeps its balance", static_cast<int>(balanced));
  stopwatch_step(&sw, "adjust_awb_bgr_low");
  return kOk;
}

}  // namespace

Status body_cancel_point(BRHDR_ProgressCallback cb, void* user) { return mqv::check_cancel(cb, user); }

Status construct_frame_set(const std::vector<_tag_RAWImage>& hdr, int fusion_num,
                           const CameraProfile& profile, FrameSetPlan& fs) {
  RETURN_IF_ERROR(check_frame_count(hdr, fusion_num));
  take_bracket(fs, hdr, fusion_num, profile);
  return kOk;
}

Status prepare_frame_set(std::vector<_tag_RAWImage>& hdr, int fusion_num, BRHDR_Param& param,
                         effect_param& effect, BRHDR_Handle& handle, KoviOFFSCREEN* scratch,
                         const MultiFrameHandOff& hand_off, BRHDR_ProgressCallback cb, void* user,
                         FrameSetPlan& fs, mqv::StopWatch& sw) {
  load_lum_map(fs);
  stopwatch_step(&sw, "load_lum_map");
  if (fusion_num == 1) {
    // One frame: nothing to align, no ghost, no sky and no low frame; its preview still finds the
    // portrait that the noise backfill and the fusion protect.
    get_align_small_img(hdr, fs, fs.lum_map_small, handle.run.profile.has(kAlignsToMiddleFrame),
                        handle.run.dump, fs.images);
    stopwatch_step(&sw, "get_align_small_img");
    RETURN_IF_ERROR(body_cancel_point(cb, user));
    param.out_rect = crop_from_valid_rects(fs.valid_rect, {0, 0, fs.width, fs.height});
    hand_off_and_preview(fs, hdr, handle, hand_off, sw);
    find_portrait(fs, param.faces, handle, effect.highlight_ratio, sw);
    return kOk;
  }
  // The shading stage leaves the reference's gain map in the output plane.
  const mqv::Mat lsc_mat = output_scratch::shading_gain(scratch, fs.width, fs.height);

  mqv::StopWatch small = get_align_small_img(
      hdr, fs, fs.lum_map_small, handle.run.profile.has(kAlignsToMiddleFrame), handle.run.dump, fs.images);
  if (effect.linear_g_early) get_linear_g(hdr, fs, small);
  stopwatch_step(&sw, "get_align_small_img");
  MQV_LOG_AT(2, "[2]fusion num: %d, raw_clm_seperate: %d, raw_clm_log: %d", fusion_num,
             effect.raw_clm_seperate, effect.raw_clm_log);
  // The low frames' own denoise and the sky run beside the alignment and the ghost masks, which read
  // the small images made above and the reference's pixels only.
  JoiningThread t_rawclm;
  if (effect.raw_clm_seperate && handle.calmora.get()) {
    // The thread's own copies of the records and the run record; a thread that cannot start leaves
    // the low frames as they are.
    const bool started = t_rawclm.start([&handle, frames = hdr, fusion_num, effect, cb, user]() mutable {
      t_rawclm_process(&handle, std::move(frames), fusion_num, effect, cb, user);
    });
    if (!started) MQV_LOG("t_rawclm_process: the thread did not start; the low frames keep their noise");
    stopwatch_step(&sw, "start t_rawclm_process thread");
  }
  SkyDetection sky(handle.orbel.get(), fs.images.bgr_ccm, fs.device_orientation);
  stopwatch_step(&sw, "start_sky_detect_thread");
  align_bracket(fs, hdr, effect, handle, sw);
  RETURN_IF_ERROR(find_ghosts(fs, hdr, lsc_mat, param.faces, effect, handle, sw));
  join_sky(sky, fs, handle, sw);
  // The body's second cancel point; a stop leaves the low frames' denoise to end on its own.
  RETURN_IF_ERROR(body_cancel_point(cb, user));
  if (t_rawclm.joinable()) {
    MQV_LOG_AT(0, "check 0 begin");
    t_rawclm.join();
    MQV_LOG_AT(0, "check 0 end");
    stopwatch_step(&sw, "wait t_rawclm_process");
  }
  raw_warp_preprocess_se_p1(fs, hdr, param.out_rect, scratch);
  if (crop_bypasses_fusion(param.out_rect, fs.width, fs.height)) effect.fusion_bypass = 1;
  stopwatch_step(&sw, "raw_warp_preprocess_se_p1");
  hand_off_and_preview(fs, hdr, handle, hand_off, sw);
  return make_low_frame(fs, hdr, param.faces, effect, handle, scratch, sky, cb, user, sw);
}

namespace {

// The reference's highlight ghosts move onto the low frame's by their DIS flow; the flow is freed.
void warp_reference_by_flow(FrameSetPlan& fs, mqv::Mat& high, const BRHDR_Handle& handle,
                            mqv::StopWatch& sw) {
  const int w = fs.width;
  const int h = fs.height;
  const int r = fs.ref_index;
  const int row_samples = static_cast<int>(high.step / sizeof(int16_t));
  const auto* high_samples = reinterpret_cast<const int16_t*>(high.data);
  if ((fs.ghosts.dis_refine[0] >= 1 || fs.ghosts.dis_refine[1] >= 1) && !fs.dis_flow_x[r].empty()) {
    // The flow's own buffers, scaled in place to full-size pixels: nothing reads it after this warp.
    mqv::Mat full_x = fs.dis_flow_x[r];
    mqv::Mat full_y = fs.dis_flow_y[r];
    for (mqv::Mat* f : {&full_x, &full_y}) {
      cv::Mat v = mqv::cvView(*f);
      v.convertTo(v, -1, kQuarter);
    }
    mqv::warpByBlock(high, high, full_x, full_y);
    stopwatch_step(&sw, "warpBilinear");
    mqv::dump_bgr16_bgr24(high_samples, w, h, row_samples, 64, 0.5f,
                          mqv::dump_path(kPictureDumpFolder, nullptr, "FusionRef_DisWarp", w, h, "bgr24"));
  }
  for (std::vector<mqv::Mat>* flow : {&fs.dis_flow_x, &fs.dis_flow_y})
    if (static_cast<int>(flow->size()) > r) mqv::ez_free(handle.ez_pool, (*flow)[r]);
}

// Brings the reference and the low frame (or, for one frame, the reference alone) to the fusion's depth
// and makes the quarter-size preview. The pool's reservation ends just before the GPU step.
Status linear_fusion(FrameSetPlan& fs, mqv::Mat& high, const FusionGains& gains, BRHDR_Handle& handle,
                     KoviOFFSCREEN* scratch, mqv::Mat& low, mqv::Mat& preview, mqv::StopWatch& sw) {
  const int w = fs.width;
  const int h = fs.height;
  const int bits = gains.bits;
  const float g_ref = gains.g_ref;
  if (fs.fusion_num < 2) {
    low.create(h, w, mqv::MQV_16UC3);
    mqv::ez_unreserve_mem(handle.ez_pool);
    return reference_down4(gpu_module(handle), high, low, g_ref, bits, preview, gains.g_out);
  }
  const mqv::DumpTarget& dump = handle.run.dump;
  const int bgr16_bytes = 6 * w * h;
  const int r = fs.ref_index;
  const mqv::Mat mask = full_size_mask(fs.hard_mask[r], w, h, scratch);
  stopwatch_step(&sw, "resize");
  mqv::dump_raw(dump, fs.bgr_low.data, bgr16_bytes, mqv::dump_path(dump, "bgr_low", w, h, "bgr16"));
  mqv::dump_raw(dump, high.data, bgr16_bytes, mqv::dump_path(dump, "bgr_ref", w, h, "bgr16"));
  mqv::dump_raw(dump, mask.data, w * h, mqv::dump_path(dump, "large_mask", w, h, "gray"));
  mqv::ez_free(handle.ez_pool, fs.hard_mask[r]);
  stopwatch_step(&sw, "EZMatRelease");
  const int row_samples = static_cast<int>(high.step / sizeof(int16_t));
  const auto* high_samples = reinterpret_cast<const int16_t*>(high.data);
  mqv::dump_bgr16_bgr24(high_samples, w, h, row_samples, 64, 0.5f,
                        mqv::dump_path(kPictureDumpFolder, nullptr, "FusionRef", w, h, "bgr24"));
  warp_reference_by_flow(fs, high, handle, sw);
  const float g_low = std::exp2(static_cast<float>(bits - kLowBits));
  mqv::dump_bgr16_bgr24(reinterpret_cast<const int16_t*>(fs.bgr_low.data), w, h,
                        static_cast<int>(fs.bgr_low.step / sizeof(int16_t)), 64 / g_low, 0.5f,
                        mqv::dump_path(dump, "FusionGainLow", w, h, "bgr"));
  mqv::dump_bgr16_bgr24(high_samples, w, h, row_samples, 64 / g_ref, 0.5f,
                        mqv::dump_path(dump, "FusionGainRef", w, h, "bgr"));
  low = fs.bgr_low;
  mqv::ez_unreserve_mem(handle.ez_pool);
  // The GPU form's buffers are plain memory: their shared-buffer descriptors are 0.
  if (gpu_module(handle)) MQV_LOG("bgr_low_ion.fd=%d, bgr_ref_ion.fd=%d, buffer_raw_ion.fd=%d", 0, 0, 0);
  return linear_fusion_down4(gpu_module(handle), low, g_low, high, g_ref, mask, bits, preview, gains.g_out);
}

// What the shot points at; each must outlive the fusion.
struct FusionBuffers {
  mqv::Mat* high;
  mqv::Mat* low;
  std::vector<mqv::Mat>* scratch_raws;
  mqv::Mat* full_gray;
  const mqv::Mat* no_mask;
};

// The shot reads the frame set's masks, colour matrix and shading; `switches` must outlive it.
FusionShot fusion_shot(const FrameSetPlan& fs, const MODE_HANDLE& switches, const FusionBuffers& b, int bits,
                       const FusionOffsets& offsets, const CameraProfile& profile,
                       const BRHDR_Handle& handle) {
  FusionShot shot;
  shot.bgr_high = b.high;
  shot.bgr_low = b.low;
  shot.buffer_raws = b.scratch_raws;
  shot.full_gray = b.full_gray;
  shot.face_mask = fs.portrait_mask.empty() ? b.no_mask : &fs.portrait_mask;
  shot.sky_mask = &fs.sky_weight;
  shot.bgr_bits = bits;
  shot.ev_range = offsets.ev_range;
  shot.ev_base = offsets.ev_base;
  shot.use_ccm = false;  // the output conversion applies the colour matrix
  shot.ccm = fs.ccm;
  shot.lum_map = &fs.lum_map;
  shot.use_ocl = gpu_module(handle) ? 1 : 0;
  shot.gpu_scaling = final_scaling_gpu;
  shot.gpu_context = gpu_module(handle);
  shot.ion_handle = handle.ion_handle;
  shot.mode = &switches;
  shot.face_outline = profile.has(kFaceOutline);
  shot.plain_maximum_gray = profile.has(kPlainMaximumGray);
  shot.pool = handle.ez_pool;
  shot.dump = handle.run.dump;
  return shot;
}

}  // namespace

float tune_from_preview(const mqv::Mat& preview_gray, const FrameSetPlan& fs, effect_param& effect) {
  float hist[256];
  getImhist(preview_gray, hist);
  MQV_LOG_AT(2, "extreme_low=%f,dark=%f", hist[16], hist[4]);
  const float hdr_bit_offset = fastPathBitOffset(hist[4], fs.lux_index, effect.fEVBase);
  MQV_LOG_AT(2, "hdr_bit_offset=%f", hdr_bit_offset);
  effect.device_orientation = fs.device_orientation;
  // A one-frame bracket measures no sky, so the fusion protects none.
  if (fs.fusion_num < 2) effect.sky_protect_level = -1;
  effect.por_ovp_ratio = 0;
  if (!fs.portrait_mask.empty()) {
    effect.por_ovp_ratio = calc_portrait_ovp_ratio(preview_gray, fs.portrait_mask);
  }
  MQV_LOG_AT(1, "por_ovp_ratio = %f", effect.por_ovp_ratio);
  return hdr_bit_offset;
}

MODE_HANDLE fusion_switches(const FrameSetPlan& fs, const CameraProfile& profile) {
  MODE_HANDLE switches = fs.switches;
  if (profile.clahe_up_lux >= 0 && fs.lux_index <= profile.clahe_up_lux)
    switches.clahe_add_res_mode = static_cast<int32_t>(mqv::ResidualMode::UP_RESIDUAL);
  return switches;
}

FusionGains fusion_gains(const FrameSetPlan& fs) {
  const float e = fs.ev_dark;
  const int bits = std::max(static_cast<int>(std::fabs(e) + 14 + 0.5f), 16);
  const float g_ref = std::exp2(e + static_cast<float>(bits - fs.depth) - fs.ev_ref);
  const float g_out = std::exp2(fs.ev_ref + 14 - static_cast<float>(bits) - e);
  return {bits, g_ref, g_out};
}

FusionOffsets fusion_offsets(const FrameSetPlan& fs, const effect_param& effect, float hdr_bit_offset) {
  if (effect.low_dynamic != 0) return {-effect.low_dynamic_offset, 0.0f};
  return {hdr_bit_offset + fs.ev_ref - fs.ev_dark, hdr_bit_offset};
}

Status fuse_frame_set(FrameSetPlan& fs, mqv::Mat& bgr, effect_param& effect, BRHDR_Handle& handle,
                      KoviOFFSCREEN* scratch, BRHDR_ProgressCallback cb, void* user) {
  const TraceScope trace("Func4", "ZEL_Thread4");
  mqv::StopWatch sw("linearfusion_hdrplus -|||");
  if (fs.fusion_num < 1 || fs.fusion_num > 3) {
    mqv::logAssert("fusion_num == 1 || fusion_num == 2 || fusion_num == 3", "bgr_hdrplus", __FILE__,
                   __LINE__);
    return kInvalidArgument;
  }
  const int w = fs.width;
  const int h = fs.height;
  const mqv::DumpTarget& dump = handle.run.dump;
  const int bgr16_bytes = 6 * w * h;
  mqv::Mat high(h, w, mqv::MQV_16UC3, bgr.data, bgr.step);
  const FusionGains gains = fusion_gains(fs);
  mqv::Mat preview(h / kQuarter, w / kQuarter, mqv::MQV_8UC3);
  mqv::Mat low;
  RETURN_IF_ERROR(linear_fusion(fs, high, gains, handle, scratch, low, preview, sw));
  stopwatch_step(&sw, "bgr_scale_linearfusion_separate_down4");

  const mqv::Mat preview_gray = previewGray(preview);
  stopwatch_step(&sw, "cvtColorBGR2Gray");
  for (int i = 0; i < kChainReserveRuns; ++i) reserve_per_pixel(handle.ez_pool, kChainReserveFactor, w, h);
  const CameraProfile& profile = handle.run.profile;
  const float hdr_bit_offset = tune_from_preview(preview_gray, fs, effect);
  const MODE_HANDLE switches = fusion_switches(fs, profile);

  std::vector<mqv::Mat> scratch_raws = {mqv::Mat(h, w, mqv::MQV_16UC1), mqv::Mat(h, w, mqv::MQV_16UC1)};
  mqv::Mat full_gray = output_scratch::fusion_full_gray(scratch, w, h);
  const mqv::Mat no_mask;
  const FusionShot shot =
      fusion_shot(fs, switches, {&high, &low, &scratch_raws, &full_gray, &no_mask}, gains.bits,
                  fusion_offsets(fs, effect, hdr_bit_offset), profile, handle);
  MQV_LOG_AT(2, "Single_BGR_HDR begin");
  mqv::dump_raw(dump, high.data, bgr16_bytes, mqv::dump_path(dump, "bgr_high_before_hdr", w, h, "bgr16"));
  mqv::dump_raw(dump, low.data, bgr16_bytes, mqv::dump_path(dump, "bgr_low_before_hdr", w, h, "bgr16"));
  const Status status =
      effect.low_dynamic ? Single_BGR_HDR_LOW_DYNAMIC(shot, effect) : Single_BGR_HDR(shot, effect, cb, user);
  MQV_LOG_AT(2, "Single_BGR_HDR end");
  stopwatch_step(&sw, "Single_BGR_HDR");
  mqv::dump_raw(dump, high.data, bgr16_bytes, mqv::dump_path(dump, "bgr_res", w, h, "bgr16"));
  return status;
}

}  // namespace vorta
