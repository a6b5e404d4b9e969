#pragma once

// A BGR picture's YCbCr frames by OpenCV's conversion, for the modules that take camera YUV: NV12 and
// NV21 (luma, then the chroma pairs U V or V U of each 2 x 2 block), planar 4:2:0 (luma, U, V), and
// packed 4:2:2 as Y0 U Y1 V and as Y1 V Y0 U. The chroma of a block or a pair is its first pixel's.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace vorta::testing {

struct YuvFrames {
  std::vector<uint8_t> nv12, nv21, i420, yuyv, yvyu;
};

inline YuvFrames yuvFramesOf(const uint8_t* bgr, int w, int h) {
  cv::Mat picture(h, w, CV_8UC3, const_cast<uint8_t*>(bgr)), ycc;
  cv::cvtColor(picture, ycc, cv::COLOR_BGR2YCrCb);  // Y, V, U per pixel
  const size_t n = static_cast<size_t>(w) * h;
  YuvFrames f{std::vector<uint8_t>(n * 3 / 2), std::vector<uint8_t>(n * 3 / 2),
              std::vector<uint8_t>(n * 3 / 2), std::vector<uint8_t>(n * 2), std::vector<uint8_t>(n * 2)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const cv::Vec3b p = ycc.at<cv::Vec3b>(y, x);
      const uint8_t luma = p[0], u = p[2], v = p[1];
      f.nv12[y * w + x] = f.nv21[y * w + x] = f.i420[y * w + x] = luma;
      uint8_t* yuyv = &f.yuyv[(y * w + (x & ~1)) * 2];
      uint8_t* yvyu = &f.yvyu[(y * w + (x & ~1)) * 2];
      yuyv[2 * (x & 1)] = luma, yvyu[2 - 2 * (x & 1)] = luma;
      if (x % 2 == 0) yuyv[1] = u, yuyv[3] = v, yvyu[1] = v, yvyu[3] = u;
      if ((x | y) % 2 == 0) {
        uint8_t* pair12 = &f.nv12[n + (y / 2) * w + x];
        uint8_t* pair21 = &f.nv21[n + (y / 2) * w + x];
        pair12[0] = u, pair12[1] = v, pair21[0] = v, pair21[1] = u;
        f.i420[n + (y / 2) * (w / 2) + x / 2] = u;
        f.i420[n + n / 4 + (y / 2) * (w / 2) + x / 2] = v;
      }
    }
  return f;
}

}  // namespace vorta::testing
