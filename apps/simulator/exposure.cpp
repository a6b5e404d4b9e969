#include "simulator/exposure.h"

#include "simulator/exact_math.h"
#include "simulator/parallel_rows.h"
#include "simulator/random.h"

#include <algorithm>
#include <cmath>

namespace vorta::sim {
namespace {

// Colour k of the 2x2 cell (0 R, 1 Gr, 2 Gb, 3 B) -> channel of an R, G, B triple.
constexpr int kChannelOfColour[4] = {0, 1, 1, 2};

// Bilinear sample of one channel of an interleaved B, G, R image, clamped at its edges.
float sampleChannel(const std::vector<float>& bgr, int w, int h, double gx, double gy, int bgr_channel) {
  gx = std::clamp(gx, 0.0, w - 1.0);
  gy = std::clamp(gy, 0.0, h - 1.0);
  const int x0 = std::min(static_cast<int>(gx), w - 2), y0 = std::min(static_cast<int>(gy), h - 2);
  const float tx = static_cast<float>(gx - x0), ty = static_cast<float>(gy - y0);
  const float* p = bgr.data() + (static_cast<size_t>(y0) * w + x0) * 3 + bgr_channel;
  const float* q = p + static_cast<size_t>(w) * 3;
  const float top = p[0] + (p[3] - p[0]) * tx;
  const float bottom = q[0] + (q[3] - q[0]) * tx;
  return top + (bottom - top) * ty;
}

}  // namespace

void exposeFrame(const SensorModel& sensor, const Scene& scene, const FrameView& view,
                 const std::vector<float>& attenuation, uint16_t* out, int stride) {
  const int gw = sensor.width + 2 * view.margin, gh = sensor.height + 2 * view.margin;
  const double cx = 0.5 * sensor.width, cy = 0.5 * sensor.height;
  const double c = cosOf(view.rotation_rad), s = sinOf(view.rotation_rad);
  const float range = static_cast<float>(sensor.white - sensor.black);
  // In samples: shot variance = signal x k, read deviation = range x read / full well, both x gain.
  const float shot_k = range * sensor.gain / sensor.full_well;
  const float read_sigma = range * sensor.read_noise * sensor.gain / sensor.full_well;

  parallelRows(sensor.height, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      uint16_t* row = out + static_cast<size_t>(y) * stride;
      for (int x = 0; x < sensor.width; ++x) {
        // The scene point that this pixel's centre sees: the frame's motion, inverted.
        const double px = x + 0.5 - cx - view.dx, py = y + 0.5 - cy - view.dy;
        const double qx = c * px + s * py + cx, qy = -s * px + c * py + cy;
        const int colour = (((y & 1) << 1) | (x & 1)) ^ sensor.pattern;
        const int channel = kChannelOfColour[colour];
        float radiance;
        if (view.object && scene.objectCovers(view.place, qx, qy)) {
          radiance = scene.objectRadiance()[channel];
        } else {
          radiance = sampleChannel(*view.background, gw, gh, qx - 0.5 + view.margin, qy - 0.5 + view.margin,
                                   2 - channel);
        }
        const float signal = range * radiance * sensor.sensitivity[channel] *
                             static_cast<float>(view.exposure) *
                             attenuation[static_cast<size_t>(y) * sensor.width + x];
        float value = sensor.black + signal;
        if (sensor.noise) {
          const uint64_t bits = hashOf(view.seed, view.stream, static_cast<uint64_t>(y) * sensor.width + x);
          const float sigma = std::sqrt(std::max(signal, 0.0f) * shot_k + read_sigma * read_sigma);
          value += sigma * normalOf(bits);
        }
        row[x] = static_cast<uint16_t>(std::clamp(std::lround(value), 0L, static_cast<long>(sensor.white)));
      }
    }
  });
}

}  // namespace vorta::sim
