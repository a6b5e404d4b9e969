/*
 * Turns hard ghost masks into soft blend weights and merges two highlight masks into one, leaving
 * the input masks' pixels unchanged.
 */
#include "stages/ghosts/ghost_weights.h"

#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/mask_ops.h"

namespace vorta {

namespace {

// Across a long straight 0/255 edge the weight changes by 255 / 17 = 15 per pixel.
constexpr int kBlurWindow = 17;
constexpr int kMaskBits = 8;

}  // namespace

mqv::Mat ghost_blend_weights(const mqv::Mat& mask) {
  mqv::Mat dst(mask.rows, mask.cols, mask.type());
  cv::Mat out = mqv::cvView(dst);
  cv::boxFilter(mqv::cvView(mask), out, -1, cv::Size(kBlurWindow, kBlurWindow), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  return dst;
}

void join_highlight_ghosts(const mqv::Mat& hl_ghost, const mqv::Mat& hl_ghost_mid, mqv::Mat& out) {
  out = mqv::Mat();
  if (hl_ghost.empty()) return;
  hl_ghost.copyTo(out);
  if (!hl_ghost_mid.empty()) mqv::addImage(out, hl_ghost_mid, out, kMaskBits);
}

}  // namespace vorta
