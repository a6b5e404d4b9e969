// Plain forms of the difference maps and mask filters that the ghost stages call, for the tests only,
// until the shared ones land.
#include <algorithm>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "image/imgproc/box_filter.h"
#include "image/mqv/cv_view.h"
#include "stages/ghosts/pending.h"

namespace vorta::mqv {

// Takes for each pixel the smallest difference between b and the pixel of a or its four
// neighbours, so a shift of one pixel costs little: b = 128 over a = 100 with a neighbour of 130
// gives 2. Pixels where a is 0 and those outside the inner rectangle stay 0.
void get_diffMap(Mat& a, Mat& b, Mat& out, __tag_rect& r) {
  out.create(a.rows, a.cols, MQV_8UC1);
  out.setTo(0);
  for (int y = r.top + 1; y < r.bottom - 1; ++y) {
    for (int x = r.left + 1; x < r.right - 1; ++x) {
      const int av = a.ptr<uint8_t>(y)[x];
      if (!av) continue;
      const int v = b.ptr<uint8_t>(y)[x];
      // At the first inner row and column the neighbour falls back to the pixel itself; at the far
      // sides it reaches the rectangle's last row and column.
      const int yu = std::max(y - 1, r.top + 1), yd = std::min(y + 1, r.bottom - 1);
      const int xl = std::max(x - 1, r.left + 1), xr = std::min(x + 1, r.right - 1);
      int d = std::abs(v - av);
      d = std::min(d, std::abs(v - a.ptr<uint8_t>(yu)[x]));
      d = std::min(d, std::abs(v - a.ptr<uint8_t>(yd)[x]));
      d = std::min(d, std::abs(v - a.ptr<uint8_t>(y)[xl]));
      d = std::min(d, std::abs(v - a.ptr<uint8_t>(y)[xr]));
      out.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(d);
    }
  }
}

// Works on scratch images, so a and b keep their values. Only a gets the median before the box
// filter. The result is merged by maximum, so acc can collect several calls.
void calc_diff_boxmedian(Mat& a, Mat& b, Mat& acc, __tag_rect& rect) {
  Mat ta(a.rows, a.cols, a.type()), tb(b.rows, b.cols, b.type()), td;
  cv::medianBlur(cvView(a), cvView(ta), 3);
  boxFilter(ta, ta, -1, Size(3, 3));
  boxFilter(b, tb, -1, Size(3, 3));
  get_diffMap(ta, tb, td, rect);
  maxMask(acc, td);
}

namespace {
// The cutoff follows the brightness r in R. With s = 16 and k = 128 the allowance is 8 below 128,
// 12 at 200, 15 at 247, 8 at 248 and 0 from 252 on. A difference equal to the cutoff gives 0.
void hard_map(Mat& D, Mat& H, const Mat& R, int k, int s, int t) {
  H.create(D.rows, D.cols, MQV_8UC1);
  for (int y = 0; y < D.rows; ++y) {
    for (int x = 0; x < D.cols; ++x) {
      const int r = R.ptr<uint8_t>(y)[x];
      const int allowance = r < k      ? (s * k) >> 8
                            : r <= 247 ? (s * r) >> 8
                            : r <= 252 ? (s * (252 - r)) >> 3
                                       : 0;
      H.ptr<uint8_t>(y)[x] = D.ptr<uint8_t>(y)[x] > t + allowance ? 255 : 0;
    }
  }
}
}  // namespace

void get_hard_diffMap1(Mat& D, Mat& H, Mat R, int thres, float gain) {
  // The float 1.1f widens to slightly more than the double 1.1, so it already selects 100.
  hard_map(D, H, R, static_cast<double>(gain) > 1.1 ? 100 : 128, 16, thres);
}

// For mode 3 above lux 100, lux replaces the gain in choosing k: gain 2.0 at lux 180 gives 32, not
// 16. With thres 10 and r = 200 the cutoff is 8 + 6 = 14 at high gain and 10 + 12 = 22 otherwise.
void get_hard_diffMap2(Mat& D, Mat& H, Mat R, int thres, float gain, int lux, int mode) {
  int k = gain <= 1.5f ? 8 : gain <= 2.0f ? 16 : gain <= 2.5f ? 32 : 64;
  if (mode == 3 && lux > 100) k = lux <= 150 ? 64 : lux <= 200 ? 32 : lux <= 250 ? 16 : 8;
  const bool high = static_cast<double>(gain) > 1.1;
  hard_map(D, H, R, k, high ? 8 : 16, high ? thres - 2 : thres);
}

void maxMask(Mat& dst, Mat& src) {
  for (int y = 0; y < dst.rows; ++y) {
    for (int x = 0; x < dst.cols; ++x) {
      dst.ptr<uint8_t>(y)[x] = std::max(dst.ptr<uint8_t>(y)[x], src.ptr<uint8_t>(y)[x]);
    }
  }
}

void maxMaskPyr(Mat& dst, Mat& src) {
  for (int y = 0; y < dst.rows; ++y) {
    for (int x = 0; x < dst.cols; ++x) {
      dst.ptr<uint8_t>(y)[x] = (dst.ptr<uint8_t>(y)[x] || src.ptr<uint8_t>(y)[x]) ? 255 : 0;
    }
  }
}

// Can only lower the mask, and a 0 on either side leaves it alone: 200 with 90 becomes 90, 200
// with 0 stays 200.
void addtransMask2(Mat& mask, Mat& trans) {
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      uint8_t& m = mask.ptr<uint8_t>(y)[x];
      const uint8_t t = trans.ptr<uint8_t>(y)[x];
      if (m && t) m = std::min(m, t);
    }
  }
}

void shiftMask(Mat& mask, Mat& scale) {
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      uint8_t& m = mask.ptr<uint8_t>(y)[x];
      // The scale has 10 fraction bits: 1024 keeps the value and 512 halves it. Scales up to 1024
      // keep the result within a byte.
      m = static_cast<uint8_t>((m * scale.ptr<uint16_t>(y)[x]) >> 10);
    }
  }
}

}  // namespace vorta::mqv

namespace vorta {

// Filters in place through a view of the mask, with a square window of side 2r + 1.
void max_filter(mqv::Mat& mask, int r) {
  cv::Mat m = mqv::cvView(mask);
  cv::dilate(m, m, cv::Mat::ones(2 * r + 1, 2 * r + 1, CV_8UC1));
}

void min_filter(mqv::Mat& mask, int r) {
  cv::Mat m = mqv::cvView(mask);
  cv::erode(m, m, cv::Mat::ones(2 * r + 1, 2 * r + 1, CV_8UC1));
}

void blend_image(mqv::Mat a, mqv::Mat b, mqv::Mat& dst, mqv::Mat mask, int bits) {
  const int top = (1 << bits) - 1;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      const int m = mask.ptr<uint8_t>(y)[x];
      // The mask counts in 128ths: 32 over a = 200 and b = 100 gives 125. Weights above 128
      // extrapolate, which the clamp below cuts to the range.
      const int v = (m * a.ptr<uint8_t>(y)[x] + (128 - m) * b.ptr<uint8_t>(y)[x] + 64) >> 7;
      dst.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(std::clamp(v, 0, top));
    }
  }
}

}  // namespace vorta
