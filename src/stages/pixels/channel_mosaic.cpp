#include "stages/pixels/channel_mosaic.h"

#include <algorithm>

#include "image/mqv/parallel.h"
#include "runtime/platform/log.h"
#include "stages/raw/bayer.h"

namespace vorta {
namespace {

constexpr int64_t kMergeStripePixels = 262144;
constexpr int64_t kAdjustStripePixels = 65536;
constexpr int kMaskMax = 255;

double stripes(const mqv::Mat& m, int64_t per_stripe) {
  return static_cast<double>(static_cast<int64_t>(m.rows) * m.cols / per_stripe);
}

}  // namespace

Status merge_channel_to_rgb(const std::vector<mqv::Mat>& planes, mqv::Mat& out) {
  if (planes.size() != 3 || planes[0].empty()) return kInvalidArgument;
  for (const mqv::Mat& p : planes) {
    if (p.rows != planes[0].rows || p.cols != planes[0].cols || p.elemSize() != 2) return kInvalidArgument;
  }
  if (out.rows != planes[0].rows || out.cols != planes[0].cols || out.elemSize() != 6) {
    out.create(planes[0].rows, planes[0].cols, mqv::MQV_16UC3);
  }
  const int cols = out.cols;
  mqv::parallel_for(
      mqv::Range(0, out.rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          uint16_t* o = out.ptr<uint16_t>(y);
          for (int k = 0; k < 3; ++k) {
            const uint16_t* p = planes[k].ptr<uint16_t>(y);
            for (int x = 0; x < cols; ++x) o[3 * x + k] = p[x];
          }
        }
      },
      stripes(out, kMergeStripePixels));
  return kOk;
}

void adjust_lowImg_rgb(mqv::Mat bgr, const mqv::Mat& mask, const LowAwbAdjust& k) {
  const int cols = bgr.cols;
  mqv::parallel_for(
      mqv::Range(0, bgr.rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          uint16_t* p = bgr.ptr<uint16_t>(y);
          const uint8_t* m = mask.ptr<uint8_t>(y);
          for (int x = 0; x < cols; ++x) {
            const int32_t b = std::min<int32_t>(p[3 * x], k.limit);
            const int32_t g = std::min<int32_t>(p[3 * x + 1], k.limit);
            const int32_t rr = std::min<int32_t>(p[3 * x + 2], k.limit);
            const int32_t w = m[x];
            int32_t g_out = g;
            int32_t r_out = rr;
            if (w != 0) {
              const int32_t u = std::min((k.red_factor * rr) >> 10, b);
              r_out = ((kMaskMax - w) * rr + w * (u + (((b - u) * b) >> k.shift))) >> 8;
              const int32_t v = std::min((k.green_factor * g) >> 10, b);
              g_out = ((kMaskMax - w) * g + w * (v + (((b - v) * b) >> k.shift))) >> 8;
            }
            p[3 * x] = static_cast<uint16_t>(b);
            p[3 * x + 1] = static_cast<uint16_t>(g_out);
            p[3 * x + 2] = static_cast<uint16_t>(r_out);
          }
        }
      },
      stripes(bgr, kAdjustStripePixels));
}

Status rgb_to_bayer(const mqv::Mat& bgr, mqv::Mat& bayer, int pattern, int bits_in, int bits_out,
                    bool limit) {
  if (!valid_pattern(pattern) || bgr.rows != bayer.rows || bgr.cols != bayer.cols || bgr.elemSize() != 6 ||
      bayer.elemSize() != 2) {
    __android_log_print(ANDROID_LOG_ERROR, "QB", "rgb_to_bayer: pattern %d or sizes do not fit", pattern);
    return kInvalidArgument;
  }
  const BayerLayout layout{pattern};
  const int d = bits_in - bits_out;
  const int cols = bayer.cols;
  const int top = (1 << bits_out) - 1;
  mqv::parallel_for(
      mqv::Range(0, bayer.rows / 2),
      [&](const mqv::Range& r) {
        for (int cy = r.start; cy < r.end; ++cy) {
          for (int dy = 0; dy < 2; ++dy) {
            const int y = 2 * cy + dy;
            const int16_t* in = bgr.ptr<int16_t>(y);
            int16_t* out = bayer.ptr<int16_t>(y);
            for (int x = 0; x < cols; ++x) {
              const int v = in[3 * x + layout.channel_at(y, x)];
              const int s = d >= 0 ? v >> d : static_cast<int>(static_cast<unsigned>(v) << -d);
              out[x] = static_cast<int16_t>(limit ? std::clamp(s, 0, top) : s);
            }
          }
        }
      },
      stripes(bayer, kMergeStripePixels));
  return kOk;
}

Status BGRInvert2bayer(const mqv::Mat& bgr, mqv::Mat& raw, int pattern, int depth) {
  const int p = pattern >= 1 && pattern <= 3 ? pattern : 0;
  return rgb_to_bayer(bgr, raw, p, depth, depth, true);
}

}  // namespace vorta
