/*
 * Builds a quarter-size mask from the raw low frame and later uses it to correct the demosaiced
 * low picture. The two halves are linked only by that mask: an empty one, as returned when the
 * mode is off, turns the second half into a no-op. The picture is changed in place.
 */
#include "engine/low_awb.h"

#include <opencv2/imgproc.hpp>

#include "engine/gpu_twins.h"
#include "image/imgproc/bgr_gray.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "stages/ghosts/awb_adjust_mask.h"
#include "stages/pixels/channel_mosaic.h"
#include "stages/raw/previews.h"

namespace vorta {

namespace {

constexpr int kQuarter = 4;
constexpr int kLowBits = 15;

bool matrix_applies(const float* ccm) {
  const bool zero = ccm[0] == 0.0f || ccm[4] == 0.0f || ccm[8] == 0.0f;
  const bool unit = ccm[0] == 1.0f && ccm[4] == 1.0f && ccm[8] == 1.0f;
  return !zero && !unit;
}

}  // namespace

mqv::Mat get_lowEx_blue_enchance_mask(const mqv::Mat& low_raw, const FrameSetPlan& fs, int mode,
                                      mqv::StopWatch* sw) {
  mqv::Mat mask;
  if (mode <= kAwbLowOff) return mask;
  // Integer division drops leftover rows and columns: 4002 columns give 1000. Both outputs are
  // allocated for the call, but the mask is derived from b alone.
  const int qh = low_raw.rows / kQuarter;
  const int qw = low_raw.cols / kQuarter;
  mqv::Mat a(qh, qw, mqv::MQV_8UC3);
  mqv::Mat b(qh, qw, mqv::MQV_8UC3);
  spit_raw_bgr_down4_ccm(low_raw, a, b, fs.gains, fs.bayer, 1.0f, fs.black_level[0], kLowBits, fs.ccm,
                         matrix_applies(fs.ccm));
  mqv::Mat gray;
  mqv::cvtColorBGR2Gray(b, gray);
  calc_awb_adjust_mask(b, gray, mask);
  stopwatch_step(sw, "get_lowEx_blue_enchance_mask");
  return mask;
}

Status adjust_lowImg_awb(void* gpu, mqv::Mat& bgr_low, const mqv::Mat& mask, int mode, bool sky_flag,
                         const mqv::DumpTarget& dump, mqv::StopWatch* sw) {
  if (mask.empty() || !(mode == kAwbLowAlways || (mode == kAwbLowUnderSky && sky_flag))) return kOk;
  // The dump takes one flat run of cols x rows bytes, so a mask with row padding is not dumped.
  if (mask.isContinuous())
    mqv::dump_raw(dump, mask.data, mask.cols * mask.rows,
                  mqv::dump_path(dump, "awb_adjust_mask", mask.cols, mask.rows, "gray"));
  mqv::Mat full(bgr_low.rows, bgr_low.cols, mqv::MQV_8UC1);
  cv::Mat f = mqv::cvView(full);
  // f is a header over full's pixels. Its size and type already match the result, so OpenCV writes
  // into full instead of allocating a new buffer that full would never see.
  cv::resize(mqv::cvView(mask), f, f.size(), 0, 0, cv::INTER_LINEAR);
  stopwatch_step(sw, "resize awb_adjust_mask");
  // The GPU form's buffers are plain memory: their shared-buffer descriptors are 0.
  if (gpu) MQV_LOG("bgr_low_ion fd=%d, buffer_raw_ion fd=%d", 0, 0);
  RETURN_IF_ERROR(adjust_low_rgb(gpu, bgr_low, full));
  stopwatch_step(sw, "adjust_lowImg_awb");
  return kOk;
}

}  // namespace vorta
