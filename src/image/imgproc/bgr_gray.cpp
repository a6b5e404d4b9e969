/*
 * Sizes dst first, so that OpenCV's cvtColor gets a view already of the result's shape.
 */
#include "image/imgproc/bgr_gray.h"

#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"

namespace vorta::mqv {

void cvtColorBGR2Gray(const Mat& src, Mat& dst) {
  dst.create(src.rows, src.cols, MQV_8UC1);
  cv::Mat view = cvView(dst);
  cv::cvtColor(cvView(src), view, cv::COLOR_BGR2GRAY);
}

}  // namespace vorta::mqv
