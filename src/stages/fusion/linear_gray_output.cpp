/*
 * Turns a BGR frame into a linear gray and delivers it at up to two sizes.
 * get_linear_gray_for_output builds the gray in the caller's buffer and passes it to
 * outputLinearGray, which also accepts a ready gray. The shading gain goes into a separate work
 * image, so the input gray stays unchanged and both outputs come from the same corrected samples.
 */
#include "stages/fusion/linear_gray_output.h"

#include <opencv2/imgproc.hpp>

#include <cstring>

#include "stages/fusion/fusion_base.h"
#include "stages/fusion/wide_bgr.h"

namespace vorta {
namespace {

bool requested(const cv::Mat& m) { return m.rows > 0 && m.cols > 0; }

// Copies the overlap of src into dst row by row.
void copyRows(const cv::Mat& src, cv::Mat& dst) {
  // Writing through dst's row pointers never reallocates it, so the samples land in the host's
  // memory. Anything beyond the overlap keeps its old content.
  const int rows = std::min(src.rows, dst.rows);
  const size_t bytes = static_cast<size_t>(std::min(src.cols, dst.cols)) * src.elemSize();
  fusion::parallelRows(0, rows, -1, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) std::memcpy(dst.ptr(y), src.ptr(y), bytes);
  });
}

// The fixed colour matrix in Q10; rows give R', G', B' from R, G, B.
constexpr int32_t kOutputMatrix[3][3] = {{1672, -632, -16}, {-176, 1416, -216}, {128, -824, 1720}};

}  // namespace

void outputLinearGray(cv::Mat& small_out, cv::Mat& full_out, const cv::Mat& full_gray, const cv::Mat& lum_map,
                      int W, int H, int bits) {
  if (!requested(small_out) && !requested(full_out)) return;
  cv::Mat work;
  if (!lum_map.empty()) {
    work.create(H, W, CV_16UC1);
    const int32_t maxv = (1 << bits) - 1;
    fusion::parallelRows(0, H, static_cast<double>(int64_t{W} * H / 262144), [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        const uint16_t* g = full_gray.ptr<uint16_t>(y);
        uint16_t* o = work.ptr<uint16_t>(y);
        for (int x = 0; x < W; ++x) {
          const int32_t gain = static_cast<int16_t>(fusion::halfMapGain(lum_map, y, x));
          // The gain is Q10, 1024 being unity: at 10 bits, gain 1536 on sample 800 gives 1200,
          // limited to 1023.
          o[x] = static_cast<uint16_t>(std::clamp((gain * g[x]) >> 10, 0, maxv));
        }
      }
    });
  } else {
    full_gray(cv::Rect(0, 0, W, H)).copyTo(work);
  }
  if (requested(small_out)) {
    FUSION_LOG(2, "build lin_small_gray_lsc_out");
    cv::Mat resized;
    cv::resize(work, resized, small_out.size(), 0, 0, cv::INTER_LINEAR);
    copyRows(resized, small_out);
  }
  if (requested(full_out)) {
    FUSION_LOG(2, "build lin_full_gray_lsc_out");
    copyRows(work, full_out);
  }
}

void get_linear_gray_for_output(const cv::Mat& bgr, int in_bits, int out_bits, const cv::Mat& lum_map,
                                cv::Mat& small_out, cv::Mat& full_out, const float* /*colour_matrix*/,
                                cv::Mat& gray_buf) {
  const int W = bgr.cols;
  const int H = bgr.rows;
  FUSION_CHECK(gray_buf.total() * gray_buf.elemSize() >= static_cast<size_t>(W) * H * 2);
  cv::Mat gray(H, W, CV_16UC1, gray_buf.data);
  // One shift drops the matrix's 10 fraction bits and the depth difference: 14 to 10 bits shifts
  // by 14. Each matrix row sums to 1024, so white 16383 becomes 1023.
  const int s = in_bits - out_bits + 10;
  const int32_t maxv = (1 << out_bits) - 1;
  fusion::parallelRows(0, H, fusion::pixelStripes(int64_t{W} * H), [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const uint16_t* p = bgr.ptr<uint16_t>(y);
      uint16_t* o = gray.ptr<uint16_t>(y);
      for (int x = 0; x < W; ++x) {
        const int32_t rgb[3] = {p[3 * x + 2], p[3 * x + 1], p[3 * x]};
        int32_t c[3];
        for (int k = 0; k < 3; ++k) {
          const int32_t v =
              kOutputMatrix[k][0] * rgb[0] + kOutputMatrix[k][1] * rgb[1] + kOutputMatrix[k][2] * rgb[2];
          // The negative coefficients can take a channel below zero, as pure green does to R' and
          // B'.
          c[k] = std::clamp(v >> s, 0, maxv);
        }
        const int32_t mx = std::max({c[0], c[1], c[2]});
        // Weighs the maximum 10/16 and the mean 6/16; a neutral c gives 16c >> 4 and stays c.
        o[x] = static_cast<uint16_t>((10 * mx + 2 * (c[0] + c[1] + c[2])) >> 4);
      }
    }
  });
  outputLinearGray(small_out, full_out, gray, lum_map, W, H, out_bits);
}

}  // namespace vorta
