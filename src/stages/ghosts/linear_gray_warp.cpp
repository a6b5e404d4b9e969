#include "stages/ghosts/linear_gray_warp.h"

#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"

namespace vorta {

void warp_linear_gray(mqv::Mat& linear, const mqv::Mat& map_x, const mqv::Mat& map_y) {
  // remap cannot write over its own source, so the warp goes through a copy.
  cv::Mat warped;
  cv::remap(mqv::cvView(linear), warped, mqv::cvView(map_x), mqv::cvView(map_y), cv::INTER_LINEAR,
            cv::BORDER_REFLECT_101);
  warped.copyTo(mqv::cvView(linear));
}

}  // namespace vorta
