/*
 * Renders the shaded frames of a bracket into quarter-size colour and gray images, and fills the
 * linear-green maps and the homography offset fields at the same size. The frame set plan carries
 * the shared state: sizes, EV labels, the reference index and the homographies are read from it,
 * and the maps and offsets are written back into it. The alignment images go to a separate output
 * record. Within a bracket the reference is rendered first, since the other frames are matched to
 * it.
 */
#include "engine/alignment_images.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "engine/camera_profile.h"
#include "image/imgproc/bgr_gray.h"
#include "image/imgproc/bgr_max.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "stages/raw/homography.h"
#include "stages/raw/linear_fusion_scale.h"
#include "stages/raw/previews.h"
#include "stages/raw/raw_warp.h"

namespace vorta {

namespace {

constexpr float kUnitGains[3] = {1.0f, 1.0f, 1.0f};
constexpr int kShadedBlack = 0;  ///< the shading stage has removed the black level
constexpr float kShortShutter = 0.2f;

mqv::Mat raw_view(const _tag_RAWImage& f) {
  return mqv::Mat(f.i32Height, f.i32Width, mqv::MQV_16SC1, f.data, f.step);
}

void make(mqv::Mat& m, int rows, int cols, int type) { m.create(rows, cols, type); }

void to_max(mqv::Mat& bgr, mqv::Mat& out) { mqv::cvtColorBGR2Max(bgr, out); }

// Every frame's linear green at half size, then bilinearly to quarter size.
void make_linear_g(const std::vector<_tag_RAWImage>& hdr, FrameSetPlan& fs) {
  fs.linear_g.resize(fs.fusion_num);
  // One half-size scratch image serves the frames in turn, so each must be resized before the next
  // is rendered.
  mqv::Mat half(fs.height / 2, fs.width / 2, mqv::MQV_16SC1);
  for (int i = 0; i < fs.fusion_num; ++i) {
    get_linear_g_half(raw_view(hdr[i]), half, fs.bayer, fs.depth, fs.linear_g_param);
    fs.linear_g[i].create(fs.small_height, fs.small_width, mqv::MQV_16SC1);
    // The view shares the pixels of linear_g[i]. Its size and type already match what cv::resize
    // asks for, so the result lands there; a mismatch would make OpenCV allocate a new image and
    // leave linear_g[i] unfilled.
    cv::Mat dst = mqv::cvView(fs.linear_g[i]);
    cv::resize(mqv::cvView(half), dst, dst.size(), 0, 0, cv::INTER_LINEAR);
  }
}

}  // namespace

mqv::StopWatch get_align_small_img(const std::vector<_tag_RAWImage>& hdr, const FrameSetPlan& fs,
                                   const mqv::Mat& lum_map_small, bool match_middle_frame,
                                   const mqv::DumpTarget& dump, AlignmentImages& out) {
  mqv::StopWatch sw("get_align_small_img -||");
  const int n = fs.fusion_num;
  const int r = fs.ref_index;
  const int qh = fs.small_height;
  const int qw = fs.small_width;
  // With three frames, index 3 holds the extra render of frame 0. The arrays sized n + 1 have that
  // slot for other counts too, but its images are then not allocated here.
  const int extra = n == 3 ? 1 : 0;
  out.gray.resize(n);
  out.gray_lsc.resize(n);
  out.gray_max.resize(n);
  out.gray_max_lsc.resize(n);
  out.gray_adjust.resize(n + 1);
  out.gray_adjust_lsc.resize(n);
  out.small_bgr.resize(n + 1);
  out.small_bgr2.resize(n + 1);
  out.small_bgr_uchar.resize(n + 1);
  // The reference gets no entry here: it is the last frame, and the loop that fills these arrays
  // stops before it.
  out.bgr_ccm.resize(n - 1);
  out.gray_ccm.resize(n - 1);
  for (int i = 0; i < n + extra; ++i) {
    make(out.small_bgr[i], qh, qw, mqv::MQV_8UC3);
    make(out.small_bgr2[i], qh, qw, mqv::MQV_8UC3);
  }
  for (int i = 0; i + 1 < n; ++i) make(out.bgr_ccm[i], qh, qw, mqv::MQV_8UC3);
  make(out.small_bgr_uchar[r], qh, qw, mqv::MQV_8UC3);

  for (int i = 0; i < static_cast<int>(hdr.size()); ++i)
    mqv::dump_raw(dump, hdr[i].data, hdr[i].step * hdr[i].i32Height,
                  mqv::dump_frame_path(dump, "frames_ori_00", hdr[i].i32Height, hdr[i].i32Width, i, "raw"));
  const int quarter = qw * qh;
  // Writes qw x qh bytes in one run from the first row, so the gray must be one byte per pixel
  // with no padding between rows.
  auto dump_gray = [&](const char* stem, int i, const mqv::Mat& gray) {
    mqv::dump_raw(dump, gray.data, quarter,
                  mqv::dump_path(dump, mqv::dump_label("%s_%d", stem, i), qw, qh, "gray"));
  };
  const int bayer = fs.bayer;
  const int depth = fs.depth;
  // Renders frame i with the shading map into small_bgr[i] and small_bgr2[i] and converts them at
  // once, because the frame's next render reuses both images.
  auto lens_shaded = [&](int i, float gain) {
    spit_raw_bgr_down4_lsc(raw_view(hdr[i]), out.small_bgr[i], out.small_bgr2[i], kUnitGains, bayer, gain,
                           kShadedBlack, depth, false, lum_map_small);
    mqv::cvtColorBGR2Gray(out.small_bgr[i], out.gray_adjust_lsc[i]);
    mqv::cvtColorBGR2Gray(out.small_bgr2[i], out.gray_lsc[i]);
    to_max(out.small_bgr2[i], out.gray_max_lsc[i]);
  };
  // Converts whatever render last filled the two images of frame i. It must therefore follow the
  // second render; called straight after lens_shaded it would store the shaded grays again.
  auto plain = [&](int i) {
    mqv::cvtColorBGR2Gray(out.small_bgr[i], out.gray_adjust[i]);
    mqv::cvtColorBGR2Gray(out.small_bgr2[i], out.gray[i]);
    to_max(out.small_bgr2[i], out.gray_max[i]);
  };

  // The reference comes before the loop because matchHistogram below needs gray_adjust[r]
  // finished.
  lens_shaded(r, 1.0f);
  spit_raw_bgr_down4(raw_view(hdr[r]), out.small_bgr[r], out.small_bgr2[r], kUnitGains, bayer, 1.0f,
                     kShadedBlack, depth, false);
  plain(r);
  dump_gray("gray_adjust_before", r, out.gray_adjust[r]);
  dump_gray("gray", r, out.gray[r]);
  spit_raw_bgr_down4_uchar(raw_view(hdr[r]), out.small_bgr_uchar[r], kUnitGains, bayer, kShadedBlack, depth);

  for (int i = 0; i < r; ++i) {
    // EV labels are base-2 logarithms, so a difference becomes a power of two: a frame at -2
    // against a reference at 0 gets a gain of 2^(0 - (-2)) = 4.
    const float gain = std::exp2(fs.ev[r] - fs.ev[i]);
    MQV_LOG_AT(2, "img id %d scale_gain=%f,black[0]=%d,depth=%d, bayer=%d", i, gain, kShadedBlack, depth,
               bayer);
    lens_shaded(i, gain);
    spit_raw_bgr_down4_export2(raw_view(hdr[i]), out.small_bgr[i], out.small_bgr2[i], out.bgr_ccm[i],
                               kUnitGains, bayer, gain, kShadedBlack, depth, lum_map_small);
    mqv::cvtColorBGR2Gray(out.bgr_ccm[i], out.gray_ccm[i]);
    plain(i);
    dump_gray("gray", i, out.gray[i]);
    // Dumped ahead of the histogram match so that the file shows the effect of the gain alone.
    dump_gray("w_gray_adjust_before", i, out.gray_adjust[i]);
    matchHistogram(out.gray_adjust[i], out.gray_adjust[r]);
  }

  if (n == 3) {
    // Frame 0 at the middle frame's exposure, which the ghost masks compare with frame 1.
    mqv::Mat unused(qh, qw, mqv::MQV_8UC3);
    // bgr_ccm has no slot for this fourth render, so that output goes to a scratch image.
    spit_raw_bgr_down4_export2(raw_view(hdr[0]), out.small_bgr[3], out.small_bgr2[3], unused, kUnitGains,
                               bayer, std::exp2(fs.ev[1] - fs.ev[0]), kShadedBlack, depth, lum_map_small);
    mqv::cvtColorBGR2Gray(out.small_bgr[3], out.gray_adjust[3]);
    dump_gray("gray_adjust_before", 3, out.gray_adjust[3]);
    // gray_adjust[1] is already matched to the reference by now, so the middle frame's own gray
    // serves as the target.
    if (match_middle_frame) matchHistogram(out.gray_adjust[3], out.gray[1]);
  }
  stopwatch_step(&sw, "get small image");
  return sw;
}

void get_linear_g(const std::vector<_tag_RAWImage>& hdr, FrameSetPlan& fs, mqv::StopWatch& sw) {
  // Set before make_linear_g, which passes it on for each frame.
  fs.linear_g_param = 10;
  // The condition can only turn the flag on: a plan that arrives with use_linear_g set keeps it
  // and gets its maps. The first shutter is read before the frame count is tested, so the plan
  // needs at least one frame.
  if (fs.shutter[0] < kShortShutter && fs.fusion_num >= 2 && fs.switches.linear_green != 0)
    fs.use_linear_g = true;
  if (fs.use_linear_g) make_linear_g(hdr, fs);
  stopwatch_step(&sw, "get_linear_g");
}

void get_homo_offsets(FrameSetPlan& fs, const mqv::DumpTarget& dump) {
  fs.optical_flow_x.resize(fs.fusion_num);
  fs.optical_flow_y.resize(fs.fusion_num);
  for (int i = 0; i < fs.fusion_num; ++i) {
    fs.optical_flow_x[i].create(fs.small_height, fs.small_width, mqv::MQV_32FC1);
    fs.optical_flow_y[i].create(fs.small_height, fs.small_width, mqv::MQV_32FC1);
    // create leaves the pixels undefined, so the fields are zeroed before the skip below. Frames
    // from the reference onward keep these zeros and are not dumped.
    fs.optical_flow_x[i].setTo(0);
    fs.optical_flow_y[i].setTo(0);
    if (i >= fs.ref_index) continue;
    get_homo_offset(fs.homographies[i], fs.optical_flow_x[i], fs.optical_flow_y[i]);
    // Offsets in quarter-size pixels around mid-gray.
    const mqv::Mat& fx = fs.optical_flow_x[i];
    const mqv::Mat& fy = fs.optical_flow_y[i];
    // The dump takes its row step in floats, not bytes. One step serves both fields because they
    // are created with the same size and type.
    const int32_t step = static_cast<int32_t>(fx.step / sizeof(float));
    mqv::dump_f32_gray(
        dump, fx.ptr<float>(0), fx.cols, fx.rows, step, 128, 1.0f,
        mqv::dump_path(dump, mqv::dump_label("optical_flow_x_inmatrixcalc_%d", i), fx.cols, fx.rows, "gray"));
    mqv::dump_f32_gray(
        dump, fy.ptr<float>(0), fy.cols, fy.rows, step, 128, 1.0f,
        mqv::dump_path(dump, mqv::dump_label("optical_flow_y_inmatrixcalc_%d", i), fy.cols, fy.rows, "gray"));
  }
}

}  // namespace vorta
