#pragma once

// Signed 16-bit image arithmetic of the pyramid blends: 32-bit products, arithmetic shifts by the
// pixel bit depth, saturation to 16 bits. Every image is 16SC1.

#include <opencv2/core.hpp>
#include <vector>

namespace vorta {

/// dst = sat16(src1 - src2).
void calc_diff_image16s(const cv::Mat& src1, const cv::Mat& src2, cv::Mat& dst);
/// dst = sat16(src1 + src2).
void calc_add_image16s(const cv::Mat& src1, const cv::Mat& src2, cv::Mat& dst);
/// dst = sat16((sat16(src1 - src2) * weight) >> bits).
void calc_diff_weight_image16s(const cv::Mat& src1, const cv::Mat& src2, const cv::Mat& weight, int bits,
                               cv::Mat& dst);
/// acc = sat16(acc + sat16((sat16(src1 - src2) * weight) >> bits)); acc has src1's size.
void calc_diff_weight_add_image16s(const cv::Mat& src1, const cv::Mat& src2, const cv::Mat& weight, int bits,
                                   cv::Mat& acc);

/// dst = (sum of image_j * weight_j) >> bits over a flat run of pixels: whole groups of four truncate
/// and saturate, the last (count mod 4) round and wrap. dst may be one of the weights.
void calc_mul_data16s(const std::vector<const int16_t*>& images, const std::vector<const int16_t*>& weights,
                      int16_t* dst, int cols, int rows, int bits);
/// The image form of calc_mul_data16s; dst already has the images' size.
void calc_mul_image16s(const std::vector<cv::Mat>& images, std::vector<cv::Mat> weights, cv::Mat& dst,
                       int bits);

/// dst = sat16((2^(bits-1) + w * src2 + (2^bits - w) * src1) >> bits), w = (128 + weight * q) >> 8 with
/// q = round(scale * 256): moves src1 towards src2 by scale times the weight.
void calc_mul_data16s_scale(const cv::Mat& src1, const cv::Mat& src2, const cv::Mat& weight, cv::Mat& dst,
                            int bits, float scale);

}  // namespace vorta
