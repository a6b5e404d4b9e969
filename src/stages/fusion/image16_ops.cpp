#include "stages/fusion/image16_ops.h"

#include <algorithm>

#include "stages/fusion/fusion_base.h"

namespace vorta {
namespace {

using fusion::sat16;

constexpr int kDepth16S = CV_16S;

// Runs op(a, b, c, out) over the rows of four equally sized 16-bit images, in stripes of rows on the
// pool. The output may be one of the inputs (the fusion writes its sums over a weight level), so a
// chunk of results goes through a local buffer: the loop that forms them reads the images and writes
// only the buffer, and takes vector lanes whatever the images share.
template <typename Op>
void forPixels(const cv::Mat& a, const cv::Mat& b, const cv::Mat* c, cv::Mat& out, Op op) {
  constexpr int kChunk = 512;
  const int rows = a.rows, cols = a.cols;
  fusion::parallelRows(0, rows, fusion::pixelStripes(int64_t{rows} * cols), [&](int begin, int end) {
    int16_t result[kChunk];
    for (int y = begin; y < end; ++y) {
      const int16_t* pa = a.ptr<int16_t>(y);
      const int16_t* pb = b.ptr<int16_t>(y);
      const int16_t* pc = c ? c->ptr<int16_t>(y) : pa;  // an op without a third image ignores it
      int16_t* po = out.ptr<int16_t>(y);
      for (int x0 = 0; x0 < cols; x0 += kChunk) {
        const int n = std::min(kChunk, cols - x0);
        for (int i = 0; i < n; ++i) result[i] = op(pa[x0 + i], pb[x0 + i], pc[x0 + i], po[x0 + i]);
        std::copy_n(result, n, po + x0);
      }
    }
  });
}

// The operands' checks, reported under the entry that was called. Equal sizes are checked beside the
// depths: an operation reads both images over src1's size.
void checkOperands(const cv::Mat& src1, const cv::Mat& src2, const char* function) {
  static_assert(kDepth16S == 3);  // the checks name the depth by its number
  FUSION_ASSERT(src1.depth() == kDepth16S, "src1.depth() == 3", function);
  FUSION_ASSERT(src2.depth() == kDepth16S, "src2.depth() == 3", function);
  FUSION_ASSERT(src1.size() == src2.size(), "src1.size() == src2.size()", function);
}

}  // namespace

void calc_diff_image16s(const cv::Mat& src1, const cv::Mat& src2, cv::Mat& dst) {
  checkOperands(src1, src2, __func__);
  dst.create(src1.size(), CV_16SC1);
  forPixels(src1, src2, nullptr, dst, [](int16_t a, int16_t b, int16_t, int16_t) { return sat16(a - b); });
}

void calc_add_image16s(const cv::Mat& src1, const cv::Mat& src2, cv::Mat& dst) {
  checkOperands(src1, src2, __func__);
  dst.create(src1.size(), CV_16SC1);
  forPixels(src1, src2, nullptr, dst, [](int16_t a, int16_t b, int16_t, int16_t) { return sat16(a + b); });
}

void calc_diff_weight_image16s(const cv::Mat& src1, const cv::Mat& src2, const cv::Mat& weight, int bits,
                               cv::Mat& dst) {
  checkOperands(src1, src2, __func__);
  dst.create(src1.size(), CV_16SC1);
  forPixels(src1, src2, &weight, dst, [bits](int16_t a, int16_t b, int16_t w, int16_t) {
    return sat16((sat16(a - b) * static_cast<int32_t>(w)) >> bits);
  });
}

void calc_diff_weight_add_image16s(const cv::Mat& src1, const cv::Mat& src2, const cv::Mat& weight, int bits,
                                   cv::Mat& acc) {
  checkOperands(src1, src2, __func__);
  FUSION_ASSERT(acc.size() == src1.size() && acc.type() == CV_16SC1,
                "acc.size() == src1.size() && acc.type() == CV_16SC1", __func__);
  forPixels(src1, src2, &weight, acc, [bits](int16_t a, int16_t b, int16_t w, int16_t sum) {
    return sat16(sum + sat16((sat16(a - b) * static_cast<int32_t>(w)) >> bits));
  });
}

void calc_mul_data16s(const std::vector<const int16_t*>& images, const std::vector<const int16_t*>& weights,
                      int16_t* dst, int cols, int rows, int bits) {
  FUSION_ASSERT(images.size() == weights.size(), "imgdata.size() == weidata.size()", __func__);
  FUSION_ASSERT(images.size() >= 2, "imgdata.size() >= 2", __func__);
  const int n = static_cast<int>(images.size());
  const int count = cols * rows;
  const int grouped = count & ~3;
  auto sum = [&](int p) {
    int32_t s = 0;
    for (int j = 0; j < n; ++j) s += static_cast<int32_t>(images[j][p]) * weights[j][p];
    return s;
  };
  for (int p = 0; p < grouped; ++p) dst[p] = sat16(sum(p) >> bits);
  // The tail rounds and keeps the low 16 bits.
  for (int p = grouped; p < count; ++p) dst[p] = static_cast<int16_t>((sum(p) + (1 << (bits - 1))) >> bits);
}

void calc_mul_image16s(const std::vector<cv::Mat>& images, std::vector<cv::Mat> weights, cv::Mat& dst,
                       int bits) {
  FUSION_ASSERT(images.size() == weights.size(), "image.size() == weightmask.size()", __func__);
  FUSION_ASSERT(images.size() >= 2, "image.size() >= 2", __func__);
  FUSION_ASSERT(dst.size() == images[0].size() && dst.isContinuous(),
                "dst.size() == images[0].size() && dst.isContinuous()", __func__);
  std::vector<const int16_t*> img;
  std::vector<const int16_t*> wei;
  for (size_t j = 0; j < images.size(); ++j) {
    FUSION_ASSERT(images[j].isContinuous() && weights[j].isContinuous(),
                  "images[j].isContinuous() && weights[j].isContinuous()", __func__);
    img.push_back(images[j].ptr<int16_t>());
    wei.push_back(weights[j].ptr<int16_t>());
  }
  calc_mul_data16s(img, wei, dst.ptr<int16_t>(), dst.cols, dst.rows, bits);
}

void calc_mul_data16s_scale(const cv::Mat& src1, const cv::Mat& src2, const cv::Mat& weight, cv::Mat& dst,
                            int bits, float scale) {
  checkOperands(src1, src2, __func__);
  dst.create(src1.size(), CV_16SC1);
  const int32_t q = static_cast<int32_t>(static_cast<double>(scale * 256.0f) + 0.5);
  const int32_t half = 1 << (bits - 1);
  const int32_t one = 1 << bits;
  forPixels(src1, src2, &weight, dst, [&](int16_t a, int16_t b, int16_t wt, int16_t) {
    const int32_t w = (128 + wt * q) >> 8;
    return sat16((half + w * b + (one - w) * a) >> bits);
  });
}

}  // namespace vorta
