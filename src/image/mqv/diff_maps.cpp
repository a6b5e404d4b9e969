/*
 * Builds 8-bit difference maps and turns them into 0 or 255 masks, row by row in parallel. A soft
 * map comes from get_diffMap, alone or after smoothing and merged into a running maximum; the hard
 * maps then threshold it against a limit that depends on the reference brightness. The remaining
 * functions merge or rescale masks in place, so their first argument must already hold valid
 * pixels.
 */
#include "image/mqv/diff_maps.h"

#include <algorithm>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "image/mqv/cv_view.h"
#include "image/mqv/parallel.h"

namespace vorta::mqv {
namespace {

constexpr int kKnee = 128;
constexpr int kScale = 16;
constexpr int kBrightLimit = 247;
constexpr int kClipped = 253;

// The division is integral: 1920 x 1080 pixels give 31 stripes, and fewer than 65536 pixels give
// 0.
double stripes_of(int64_t pixels) { return static_cast<double>(pixels / 65536); }

// Stripes may run at the same time, so fn must write nothing outside its own row y.
template <typename Fn>
void rows(const Mat& m, Fn fn) {
  parallel_for(
      Range(0, m.rows),
      [&](const Range& r) {
        for (int y = r.start; y < r.end; ++y) fn(y);
      },
      stripes_of(int64_t{m.rows} * m.cols));
}

void hard_map(const Mat& D, Mat& H, const Mat& R, int thres, int knee, int scale) {
  const Mat d = D;  // D and H may share pixels
  H.create(D.rows, D.cols, MQV_8UC1);
  rows(d, [&](int y) {
    const uint8_t* pd = d.ptr(y);
    const uint8_t* pr = R.ptr(y);
    uint8_t* out = H.ptr(y);
    for (int x = 0; x < d.cols; ++x) {
      const int r = pr[x];
      int t = 0;
      // Below the knee the allowance stays at its knee value, so the two branches meet without a
      // step: scale 16 and knee 128 give 8, rising to 15 at r = 247.
      if (r < knee) {
        t = (scale * knee) >> 8;
      } else if (r <= kBrightLimit) {
        t = (scale * r) >> 8;
      } else if (r < kClipped) {
        // Near white the allowance falls to nothing: with scale 16 it is 8 at r = 248 and 0 at
        // 252. From 253 up, t keeps its initial 0.
        t = (scale * (252 - r)) >> 3;
      }
      out[x] = pd[x] > thres + t ? 255 : 0;
    }
  });
}

}  // namespace

void get_diffMap(const Mat& a, const Mat& b, Mat& out, const __tag_rect& rect) {
  out.create(a.rows, a.cols, MQV_8UC1);
  out.setTo(0);
  const int y0 = rect.top + 1, y1 = rect.bottom - 1, x0 = rect.left + 1, x1 = rect.right - 1;
  // A rect too small to leave a band still yields a full-size map of zeros.
  if (y1 <= y0 || x1 <= x0) return;
  parallel_for(
      Range(y0, y1),
      [&](const Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          const uint8_t* ac = a.ptr(y);
          const uint8_t* au = a.ptr(std::max(y - 1, y0));
          const uint8_t* ad = a.ptr(std::min(y + 1, y1));
          const uint8_t* pb = b.ptr(y);
          uint8_t* o = out.ptr(y);
          for (int x = x0; x < x1; ++x) {
            // Skipped pixels keep the 0 written by setTo, which reads as no difference.
            if (ac[x] == 0) continue;
            const int v = pb[x];
            const int xl = std::max(x - 1, x0), xr = std::min(x + 1, x1);
            // Taking the smallest of five forgives a shift of one pixel: v = 100 against a centre
            // of 110 and an upper neighbour of 103 gives 3.
            o[x] =
                static_cast<uint8_t>(std::min({std::abs(v - ac[x]), std::abs(v - au[x]), std::abs(v - ad[x]),
                                               std::abs(v - ac[xl]), std::abs(v - ac[xr])}));
          }
        }
      },
      stripes_of(int64_t{y1 - y0} * (x1 - x0)));
}

void calc_diff_boxmedian(const Mat& a, const Mat& b, Mat& acc, const __tag_rect& rect) {
  Mat ta(a.rows, a.cols, a.type()), tb(b.rows, b.cols, b.type()), td;
  cv::Mat cta = cvView(ta), ctb = cvView(tb);
  cv::medianBlur(cvView(a), cta, 3);
  // Depth -1 keeps the source's depth, so the result fits the view, which cannot be reallocated.
  cv::boxFilter(cta, cta, -1, cv::Size(3, 3), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  cv::boxFilter(cvView(b), ctb, -1, cv::Size(3, 3), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  get_diffMap(ta, tb, td, rect);
  maxMask(acc, td);
}

void get_hard_diffMap(const Mat& D, Mat& H, const Mat& R, int thres) {
  hard_map(D, H, R, thres, kKnee, kScale);
}

void get_hard_diffMap1(const Mat& D, Mat& H, const Mat& R, int thres, float gain) {
  // 1.1f widens to slightly more than the double 1.1, so a gain of exactly 1.1f already takes the
  // knee of 100.
  hard_map(D, H, R, thres, static_cast<double>(gain) > 1.1 ? 100 : kKnee, kScale);
}

void get_hard_diffMap2(const Mat& D, Mat& H, const Mat& R, int thres, float gain, int lux_index, int mode) {
  int knee = gain <= 1.5f ? 8 : gain <= 2.0f ? 16 : gain <= 2.5f ? 32 : 64;
  if (mode == kMiddleReferenceInputMode && lux_index > 100)
    knee = lux_index <= 150 ? 64 : lux_index <= 200 ? 32 : lux_index <= 250 ? 16 : 8;
  const bool high_gain = static_cast<double>(gain) > 1.1;
  // For gain 1.8, thres 10 and no override by lux index, the knee is 16, the threshold 8 and the
  // scale 8; at r = 128 the allowance is 4, so D must exceed 12.
  hard_map(D, H, R, high_gain ? thres - 2 : thres, knee, high_gain ? 8 : kScale);
}

void maxMask(Mat& dst, const Mat& src) {
  rows(dst, [&](int y) {
    uint8_t* d = dst.ptr(y);
    const uint8_t* s = src.ptr(y);
    for (int x = 0; x < dst.cols; ++x) d[x] = std::max(d[x], s[x]);
  });
}

void maxMaskPyr(Mat& dst, const Mat& src) {
  rows(dst, [&](int y) {
    uint8_t* d = dst.ptr(y);
    const uint8_t* s = src.ptr(y);
    for (int x = 0; x < dst.cols; ++x) d[x] = (d[x] | s[x]) != 0 ? 255 : 0;
  });
}

void addtransMask2(Mat& mask, const Mat& trans) {
  rows(mask, [&](int y) {
    uint8_t* m = mask.ptr(y);
    const uint8_t* t = trans.ptr(y);
    for (int x = 0; x < mask.cols; ++x) {
      // A zero on either side leaves the mask as it was, so a zero in trans never clears it.
      if (m[x] != 0 && t[x] != 0) m[x] = std::min(m[x], t[x]);
    }
  });
}

void shiftMask(Mat& mask, const Mat& scale) {
  rows(mask, [&](int y) {
    uint8_t* m = mask.ptr(y);
    const uint16_t* s = scale.ptr<uint16_t>(y);
    for (int x = 0; x < mask.cols; ++x)
      m[x] = static_cast<uint8_t>((m[x] * static_cast<int32_t>(s[x])) >> 10);
  });
}

}  // namespace vorta::mqv
