/*
 * Finds the sky in the pictures of a burst and derives from it the level and weight used for
 * fusion. SkyDetection fills one label map per picture on its own thread, and join() hands the
 * maps over once that thread has ended. measure_sky then warps the maps by their homographies,
 * merges them by maximum, and compares the first and last brightness views under the result. An
 * empty map means no answer and is passed over.
 */
#include "engine/sky_mask.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "engine/kovi_view.h"
#include "engine/trace.h"
#include "image/mqv/cv_view.h"
#include "image/mqv/dump.h"
#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/stopwatch.h"
#include "modules/orbel/orbel.h"
#include "stages/raw/raw_warp.h"

namespace vorta {

namespace {

constexpr int kClippedSkyFew = 2500;
// Sky must cover more than one fiftieth of the merged map to get a weight.
constexpr int kSkyShareDivisor = 50;
constexpr int kSkyBox = 17;

}  // namespace

// masks_ is sized from pictures_, not from the moved-from argument, which relies on pictures_
// being declared first. The thread works on this object's members and on orbel, so both must stay
// in place until join() returns.
SkyDetection::SkyDetection(void* orbel, std::vector<mqv::Mat> pictures, int orientation)
    : pictures_(std::move(pictures)), masks_(pictures_.size()) {
  if (orientation != 0 && orientation != 90 && orientation != 180 && orientation != 270) {
    for (size_t i = 0; i < pictures_.size(); ++i) MQV_LOG_AT(2, "device_orient=%d", orientation);
    return;
  }
  const bool started = thread_.start([this, orbel, orientation] {
    const TraceScope trace("Func_2", "ZEL_Thread2");
    mqv::StopWatch sw("get_sky_mask_mul");
    MQV_LOG_AT(2, "get_sky_mask_mul in");
    const uint16_t orient = static_cast<uint16_t>(orientation);
    for (size_t i = 0; i < pictures_.size(); ++i) {
      mqv::StopWatch segment("get_scene_segmask -||");
      MQV_LOG_AT(2, "device_orient=%d", orientation);
      const mqv::Mat& p = pictures_[i];
      // Orbel reads 8-bit BGR; another picture is a fault of the caller, and its frame has no sky.
      if (p.type() != mqv::MQV_8UC3) {
        mqv::logAssert("src_bgr.type() == ((0) | ((3 - 1) << 3))", "get_scene_segmask_process", __FILE__,
                       __LINE__);
        // The map stays empty, and measure_sky skips empty maps.
        continue;
      }
      // Orbel writes rows padded to a multiple of 4; the mask is viewed at its own width. A frame that
      // Orbel refuses (no handle, a picture under its net's side) or fails on keeps a map with no sky.
      const int pitch = orbelMaskPitch(p.cols);
      mqv::Mat padded(p.rows, pitch, mqv::MQV_8UC1);
      // Zero is the "no sky" label, so a call that writes nothing still yields a valid map.
      padded.setTo(0);
      const KoviOFFSCREEN src = kovi_view(p, KOVI_PAF_BGR24);
      KoviOFFSCREEN dst = kovi_view(padded, KOVI_PAF_GRAY8);
      if (const ModuleVersion* v = ORBEL_GetVersion())
        MQV_LOG_AT(2, "ORBEL_VERSION:%s date:%s", v->Version, v->BuildDate);
      const int32_t status = ORBEL_ORBELSegmentation(orbel, &src, &orient, &dst);
      stopwatch_step(&segment, "ORBEL_ORBELSegmentation");
      if (status != 0)
        MQV_LOG("ORBEL_ORBELSegmentation returned %d; frame %d has no sky", status, static_cast<int>(i));
      // Cuts off the row padding: a 750-pixel row padded to 752 is copied as 750.
      mqv::Mat view(padded, mqv::Rect(0, 0, p.cols, p.rows));
      view.copyTo(masks_[i]);
    }
    stopwatch_step(&sw, "get_sky_mask_mul");
  });
  if (!started) MQV_LOG("get_sky_mask_mul: the thread did not start; no frame has a sky map");
}

std::vector<mqv::Mat>& SkyDetection::join() {
  thread_.join();
  return masks_;
}

// masks and homographies run in parallel by index, and grays must not be empty. The first and last
// gray need the maps' size, because they are combined pixel by pixel.
SkyResult measure_sky(std::vector<mqv::Mat>& masks, const std::vector<std::vector<double>>& homographies,
                      const std::vector<mqv::Mat>& grays, int level_init, const mqv::DumpTarget& dump,
                      bool weight_enable) {
  mqv::StopWatch sw("get_sky_mask_flag");
  MQV_LOG_AT(2, "get_sky_mask_flag in");
  SkyResult r;
  const mqv::Mat& ref_gray = grays.back();
  cv::Mat merged;
  for (size_t i = 0; i < masks.size(); ++i) {
    if (masks[i].empty()) continue;
    // A point behind the projection keeps no offset.
    mqv::Mat ox(masks[i].rows, masks[i].cols, mqv::MQV_32FC1),
        oy(masks[i].rows, masks[i].cols, mqv::MQV_32FC1);
    ox.setTo(0);
    oy.setTo(0);
    get_homo_offset(homographies[i], ox, oy);
    mqv::Mat mx, my;
    convert2Maps(ox, oy, mx, my);
    cv::Mat warped;
    // Labels are classes, not amounts: blending 11 with 0 would invent a label such as 5, so the
    // nearest one is taken.
    cv::remap(mqv::cvView(masks[i]), warped, mqv::cvView(mx), mqv::cvView(my), cv::INTER_NEAREST,
              cv::BORDER_REFLECT_101);
    // The larger label wins at each pixel, so the later test for kSkyLabel holds only where no map
    // gave a higher value.
    merged = merged.empty() ? warped : cv::max(merged, warped);
  }
  stopwatch_step(&sw, "maxMask");
  if (merged.empty()) {
    // No frame has a map (an invalid device orientation): nothing counts as sky, so few clipped sky
    // pixels are seen, and the tuned level stays.
    MQV_LOG_AT(2, "sky pixel num = %d", 0);
    r.few_clipped = true;
    r.level = level_init;
    return r;
  }
  const cv::Mat ref = mqv::cvView(ref_gray);
  const cv::Mat low = mqv::cvView(grays.front());
  // Counts pixels with a nonzero label that are nearly white in the last view yet above 20 in the
  // first.
  const int clipped = cv::countNonZero((merged != 0) & (ref >= 250) & (low > 20));
  stopwatch_step(&sw, "calc_sky");
  MQV_LOG_AT(2, "sky pixel num = %d", clipped);
  // The dump takes cols * rows bytes in one run, which is the image only if its rows have no gaps.
  if (merged.isContinuous())
    mqv::dump_raw(dump, merged.data, merged.cols * merged.rows,
                  mqv::dump_path(dump, "sky_mask_merge", merged.cols, merged.rows, "gray"));
  r.few_clipped = clipped < kClippedSkyFew;
  r.level = level_init;
  if (!weight_enable) return r;
  const cv::Mat sky = merged == kSkyLabel;
  const int count = cv::countNonZero(sky);
  // For a 1000 x 750 map the limit is 15000: that many is too few, 15001 is enough. A count of 0
  // always leaves here, so the divisions below are defined.
  if (count <= merged.rows * merged.cols / kSkyShareDivisor) {
    r.level = -1;
    return r;
  }
  // A 32-bit sum of 8-bit samples could overflow beyond about 8.4 million pixels.
  int64_t sum_low = 0;
  int64_t sum_ref = 0;
  for (int y = 0; y < sky.rows; ++y) {
    const uint8_t* in_sky = sky.ptr<uint8_t>(y);
    const uint8_t* low_row = low.ptr<uint8_t>(y);
    const uint8_t* ref_row = ref.ptr<uint8_t>(y);
    for (int x = 0; x < sky.cols; ++x)
      if (in_sky[x]) {
        sum_low += low_row[x];
        sum_ref += ref_row[x];
      }
  }
  const int mean_low = static_cast<int>(sum_low / count);
  const int mean_ref = static_cast<int>(sum_ref / count);
  // The reference mean caps the tuned level, and the low mean is its floor. With level_init 200
  // and means 90 and 180 the level is 180; with means 90 and 60 it is 90.
  r.level = std::max(mean_low, std::min(level_init, mean_ref));
  cv::Mat weight;
  // sky holds 0 or 255, so the mean is the sky's share of the box: 145 of 289 pixels give 128.
  cv::boxFilter(sky, weight, -1, cv::Size(kSkyBox, kSkyBox), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  r.weight = mqv::Mat(weight.rows, weight.cols, mqv::MQV_8UC1);
  // Size and type already match, so the copy lands in r.weight's own pixels.
  weight.copyTo(mqv::cvView(r.weight));
  return r;
}

}  // namespace vorta
