/*
 * Blurs signed 16-bit images with two one-dimensional passes in integer arithmetic. GaussianBlur
 * builds one kernel per axis, filters the rows into a temporary image and then filters that
 * image's columns into dst. Both passes rely on the taps being non-negative and summing to 1024,
 * which getGaussianKernelQ10 enforces after its truncation.
 */
#include "stages/raw/gaussian_q10.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "image/mqv/error.h"
#include "image/mqv/parallel.h"

namespace vorta {
namespace {

constexpr int kQ10 = 1024;

// The fixed small kernels for sizes 1, 3, 5 and 7 when sigma is not given.
constexpr float kSmall[4][7] = {
    {1.0f},
    {0.25f, 0.5f, 0.25f},
    {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f},
    {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f},
};

// Since the taps sum to 1024, a sum stays within 32768 * 1024 = 2^25, so neither the 32-bit
// accumulator nor the narrowing after the shift can overflow. The shift rounds down, also for
// negative sums.
void apply_row(const mqv::Mat& src, mqv::Mat& dst, const int16_t* k, int r) {
  const int cols = src.cols;
  mqv::parallel_for(
      mqv::Range(0, src.rows),
      [&](const mqv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
          const int16_t* in = src.ptr<int16_t>(y);
          int16_t* out = dst.ptr<int16_t>(y);
          for (int x = 0; x < cols; ++x) {
            int32_t sum = 0;
            for (int t = -r; t <= r; ++t) sum += in[std::clamp(x + t, 0, cols - 1)] * k[t + r];
            out[x] = static_cast<int16_t>(sum >> 10);
          }
        }
      },
      static_cast<double>(int64_t{src.rows} * src.cols / 262144));
}

void apply_col(const mqv::Mat& src, mqv::Mat& dst, const int16_t* k, int r) {
  const int rows = src.rows, cols = src.cols;
  mqv::parallel_for(
      mqv::Range(0, rows),
      [&](const mqv::Range& range) {
        // The row pointers and sums belong to one range, so parallel ranges share no scratch
        // memory. Clamped pointers repeat the first or last row at the borders.
        std::vector<const int16_t*> taps(2 * r + 1);
        std::vector<int32_t> sum(cols);
        for (int y = range.start; y < range.end; ++y) {
          for (int t = -r; t <= r; ++t) taps[t + r] = src.ptr<int16_t>(std::clamp(y + t, 0, rows - 1));
          std::fill(sum.begin(), sum.end(), 0);
          for (int t = 0; t <= 2 * r; ++t) {
            for (int x = 0; x < cols; ++x) sum[x] += taps[t][x] * k[t];
          }
          int16_t* out = dst.ptr<int16_t>(y);
          for (int x = 0; x < cols; ++x) out[x] = static_cast<int16_t>(sum[x] >> 10);
        }
      },
      static_cast<double>(int64_t{rows} * cols / 262144));
}

}  // namespace

void getGaussianKernelQ10(mqv::Mat& kernel, int n, double sigma) {
  std::vector<float> taps(n);
  if (n % 2 == 1 && n <= 7 && sigma <= 0) {
    std::copy_n(kSmall[n / 2], n, taps.begin());
  } else {
    // Without a given sigma, size 9 gets (4 - 1) * 0.3 + 0.8 = 1.7.
    const double s = sigma > 0 ? sigma : ((n - 1) * 0.5 - 1) * 0.3 + 0.8;
    const double scale = -0.5 / (s * s);
    for (int i = 0; i < n; ++i) {
      const double x = i - (n - 1) * 0.5;
      taps[i] = static_cast<float>(std::exp(scale * x * x));
    }
  }
  double sum = 0;
  for (float t : taps) sum += t;
  kernel.create(n, 1, mqv::MQV_16SC1);
  std::vector<int> q(n);
  int total = 0;
  for (int i = 0; i < n; ++i) {
    q[i] = std::clamp(static_cast<int>(taps[i] / sum * kQ10), 0, kQ10);
    total += q[i];
  }
  const int c = n / 2;
  // Truncation can leave the total short of 1024. An odd total first gives the centre one unit,
  // and the even remainder is then spread in symmetric pairs outwards from the centre. Size 5 with
  // sigma 1 truncates to 55, 250, 412, 250, 55, a total of 1022; the pair at k = 0 lands twice on
  // the centre and makes it 414.
  q[c] += total & 1;
  if (total < kQ10 - 1) {
    for (int k = 0; k < (kQ10 - total) / 2 && k <= c; ++k) {
      q[c - k] += 1;
      q[c + k] += 1;
    }
  }
  for (int i = 0; i < n; ++i) kernel.ptr<int16_t>(i)[0] = static_cast<int16_t>(q[i]);
}

void GaussianBlur(const mqv::Mat& src, mqv::Mat& dst, mqv::Size ksize, double sigma) {
  if (ksize.width == 1 && ksize.height == 1) {
    src.copyTo(dst);
    return;
  }
  MQV_Assert(ksize.width > 0 && ksize.width % 2 == 1 && ksize.height > 0 && ksize.height % 2 == 1);
  mqv::Mat kx, ky;
  getGaussianKernelQ10(kx, ksize.width, sigma);
  getGaussianKernelQ10(ky, ksize.height, sigma);
  std::vector<int16_t> tx(ksize.width), ty(ksize.height);
  for (int i = 0; i < ksize.width; ++i) tx[i] = kx.ptr<int16_t>(i)[0];
  for (int i = 0; i < ksize.height; ++i) ty[i] = ky.ptr<int16_t>(i)[0];
  // The column pass needs unmodified row results from neighbouring rows, hence a separate image
  // between the passes. Only the 1 x 1 case goes through copyTo; here dst must already be
  // allocated.
  mqv::Mat tmp(src.rows, src.cols, src.type());
  apply_row(src, tmp, tx.data(), ksize.width / 2);
  apply_col(tmp, dst, ty.data(), ksize.height / 2);
}

}  // namespace vorta
