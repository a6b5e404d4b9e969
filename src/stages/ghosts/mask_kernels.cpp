/*
 * Marks, fills, counts and smooths byte masks in functions that stand alone; the row loops are
 * split through parallel_for, while counting and the median go to OpenCV.
 */
#include "stages/ghosts/mask_kernels.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>

#include "image/mqv/cv_view.h"
#include "image/mqv/parallel.h"

namespace vorta {
namespace {

constexpr uint8_t kEdge = 255;
constexpr int64_t kFillStripePixels = 65536;

}  // namespace

void get_highlight_edge(const mqv::Mat& src, mqv::Mat& dst, int threshold) {
  dst.create(src.rows, src.cols, mqv::MQV_8UC1);
  dst.setTo(0);
  if (src.rows < 2 || src.cols < 2) return;
  const int cols = src.cols;
  // Stops one row early so that the row below exists. The clearing above is needed because only
  // edge pixels are written.
  mqv::parallel_for(mqv::Range(0, src.rows - 1), [&](const mqv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const uint8_t* s = src.ptr<uint8_t>(y);
      const uint8_t* below = src.ptr<uint8_t>(y + 1);
      uint8_t* d = dst.ptr<uint8_t>(y);
      for (int x = 0; x < cols - 1; ++x) {
        // The step must exceed the threshold: at 10, a difference of 10 leaves 0 and 11 gives 255.
        if (std::abs(s[x] - s[x + 1]) > threshold || std::abs(s[x] - below[x]) > threshold) d[x] = kEdge;
      }
    }
  });
}

void fill_hard_mask(mqv::Mat& mask) {
  const size_t bytes = static_cast<size_t>(mask.cols) * mask.elemSize();
  mqv::parallel_for(
      mqv::Range(0, mask.rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) std::memset(mask.ptr(y), kHardMaskFull, bytes);
      },
      static_cast<double>(static_cast<int64_t>(mask.rows) * mask.cols / kFillStripePixels));
}

int count_equal(const mqv::Mat& m, int v) { return cv::countNonZero(mqv::cvView(m) == v); }

mqv::Mat median3(const mqv::Mat& src) {
  mqv::Mat m(src.rows, src.cols, src.type());
  // medianBlur keeps a destination that already has the right size and type, so the result lands
  // in m.
  cv::Mat dst = mqv::cvView(m);
  cv::medianBlur(mqv::cvView(src), dst, 3);
  return m;
}

}  // namespace vorta
