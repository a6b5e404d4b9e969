/*
 * Enlarges a flow field into sampling maps, squares the difference of two 16-bit images, and turns
 * such squares into per-pixel weights where 1024 stands for full weight. The last two steps meet
 * in one buffer: calc_weight takes the squares in D and leaves their 3x3 sums there. D therefore
 * has to be filled afresh before another calc_weight call.
 */
#include "stages/raw/fusion_weights.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "image/mqv/cv_view.h"
#include "image/mqv/parallel.h"

namespace vorta {
namespace {

// The division is done in integers, so an image below 65536 pixels yields 0, while 1024 x 1024
// yields 16.
double stripes_of(const mqv::Mat& m) { return static_cast<double>(int64_t{m.rows} * m.cols / 65536); }

}  // namespace

void get_flow_map(const mqv::Mat& u, const mqv::Mat& v, mqv::Mat& map_x, mqv::Mat& map_y, mqv::Size size) {
  map_x.create(size.height, size.width, mqv::MQV_32FC1);
  map_y.create(size.height, size.width, mqv::MQV_32FC1);
  cv::Mat mx = mqv::cvView(map_x), my = mqv::cvView(map_y);
  // The views already have the target's size and type, so OpenCV writes into the maps' own memory
  // instead of allocating a new buffer.
  cv::resize(mqv::cvView(u), mx, cv::Size(size.width, size.height), 0, 0, cv::INTER_LINEAR);
  cv::resize(mqv::cvView(v), my, cv::Size(size.width, size.height), 0, 0, cv::INTER_LINEAR);
  // Flow vectors count pixels of the small field: from 160 to 640 columns, a shift of 2 becomes 8.
  // The vertical part takes the same ratio, which presumes both axes grow alike. Scaling has to
  // precede the adding of coordinates, which are already in target pixels.
  if (u.cols < size.width) {
    const double ratio = static_cast<float>(size.width) / static_cast<float>(u.cols);
    mx.convertTo(mx, -1, ratio);
    my.convertTo(my, -1, ratio);
  }
  mqv::parallel_for(
      mqv::Range(0, size.height),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          float* px = map_x.ptr<float>(y);
          float* py = map_y.ptr<float>(y);
          for (int x = 0; x < size.width; ++x) {
            px[x] += static_cast<float>(x);
            py[x] += static_cast<float>(y);
          }
        }
      },
      stripes_of(map_x));
}

void get_square_diff(const mqv::Mat& a, const mqv::Mat& b, mqv::Mat& d) {
  for (int y = 0; y < a.rows; ++y) {
    const int16_t* pa = a.ptr<int16_t>(y);
    const int16_t* pb = b.ptr<int16_t>(y);
    int32_t* out = d.ptr<int32_t>(y);
    for (int x = 0; x < a.cols; ++x) {
      // Two samples can differ by 65535, whose square overflows 32 bits; after the clamp the
      // largest square is 2^30.
      const int32_t t = std::clamp<int32_t>(pa[x] - pb[x], INT16_MIN, INT16_MAX);
      out[x] = t * t;
    }
  }
}

void calc_weight(const mqv::Mat& I, mqv::Mat& D, mqv::Mat& W, float k, float c) {
  W.create(I.rows, I.cols, mqv::MQV_16UC1);
  // The 3x3 sum with reflected borders; nine squares of up to 32767^2 may pass 2^31, so the sum is
  // formed wide and saturated.
  const int rows = D.rows, cols = D.cols;
  std::vector<int64_t> sums(static_cast<size_t>(rows) * cols);
  // Mirrors without repeating the edge sample: -1 reads 1, and n reads n - 2.
  auto reflect = [](int p, int n) { return n == 1 ? 0 : p < 0 ? -p : p >= n ? 2 * n - p - 2 : p; };
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      int64_t s = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        const int32_t* row = D.ptr<int32_t>(reflect(y + dy, rows));
        for (int dx = -1; dx <= 1; ++dx) s += row[reflect(x + dx, cols)];
      }
      sums[static_cast<size_t>(y) * cols + x] = s;
    }
  }
  // Sums go back into D only after every window is read, or they would leak into neighbouring
  // windows.
  for (int y = 0; y < rows; ++y) {
    int32_t* row = D.ptr<int32_t>(y);
    for (int x = 0; x < cols; ++x)
      row[x] = static_cast<int32_t>(std::min<int64_t>(sums[static_cast<size_t>(y) * cols + x], INT32_MAX));
  }
  mqv::parallel_for(
      mqv::Range(0, I.rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          const int16_t* pi = I.ptr<int16_t>(y);
          const int32_t* pd = D.ptr<int32_t>(y);
          uint16_t* out = W.ptr<uint16_t>(y);
          for (int x = 0; x < I.cols; ++x) {
            const float var = k * static_cast<float>(pi[x]) + c;
            // With var 100 and a window sum of 2700, e is 300 and the weight 1024 * 100 / 400 =
            // 256.
            const float e = static_cast<float>(pd[x]) / 9.0f;
            const float den = var + e;
            // 0 / 0 is no weight; a nonzero variance over a zero sum saturates with its sign.
            const float w = den == 0.0f && var == 0.0f ? 0.0f : 1024.0f * var / den;
            const float rounded = std::nearbyint(w);
            out[x] = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(rounded, -32768.0f, 32767.0f)));
          }
        }
      },
      stripes_of(I));
}

}  // namespace vorta
