#pragma once

// Fixtures of the image-operation tests: seeded random images and comparisons against OpenCV results.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <random>

#include "image/mqv/cv_view.h"
#include "image/mqv/mat.h"

namespace vorta::mqv::testing {

/// Uniform samples in [lo, hi] of every channel, from a fixed seed.
inline Mat randomImage(int rows, int cols, int type, double lo, double hi, uint32_t seed) {
  Mat m(rows, cols, type);
  cv::Mat view = cvView(m);
  cv::RNG rng(seed);
  rng.fill(view, cv::RNG::UNIFORM, cv::Scalar::all(lo), cv::Scalar::all(hi + (typeDepth(type) < MQV_32F)));
  return m;
}

/// The largest absolute difference between two images of one size and channel count.
inline double maxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat da, db;
  a.convertTo(da, CV_64F);
  b.convertTo(db, CV_64F);
  return cv::norm(da, db, cv::NORM_INF);
}

inline bool samePixels(const Mat& a, const Mat& b) {
  if (a.type() != b.type() || !(a.size() == b.size())) return false;
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  }
  return true;
}

inline Mat clone(const Mat& m) {
  Mat copy;
  m.copyTo(copy);
  return copy;
}

}  // namespace vorta::mqv::testing
