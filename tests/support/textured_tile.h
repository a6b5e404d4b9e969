#pragma once

// Textured, noisy test pictures in a 16-bit tile encoding, and the figures that judge a denoiser.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vorta::testing {

/// rows x columns x channels samples: smooth shading with a slow ripple, and rectangles with sharp
/// edges, half of them flat and half covered by gratings of several periods and directions; channels
/// correlated as colours are.
inline std::vector<uint16_t> texturedPicture(int rows, int columns, int channels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  struct Rect {
    double x0, y0, x1, y1, level[4];
    bool textured;
  };
  std::vector<Rect> rects(40);
  for (Rect& r : rects) {
    r.x0 = u(rng) * columns;
    r.y0 = u(rng) * rows;
    r.x1 = r.x0 + 10 + u(rng) * 90;
    r.y1 = r.y0 + 10 + u(rng) * 90;
    for (double& l : r.level) l = 0.15 + 0.7 * u(rng);
    r.textured = u(rng) < 0.5;
  }
  std::vector<uint16_t> out(static_cast<size_t>(rows) * columns * channels);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      const double shade =
          0.45 + 0.15 * std::sin(x * 0.011) * std::cos(y * 0.007) + 0.03 * std::sin(x * 0.12 + y * 0.05);
      const double grating = 0.08 * std::sin(x * 0.35 + y * 0.2) + 0.05 * std::sin(y * 0.9 - x * 0.15);
      for (int c = 0; c < channels; ++c) {
        double v = shade;
        for (const Rect& r : rects)
          if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1)
            v = r.level[c] + (r.textured ? grating * (1.0 - 0.2 * c) : 0.0);
        out[(static_cast<size_t>(y) * columns + x) * channels + c] =
            static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * 65535));
      }
    }
  return out;
}

/// Adds Gaussian noise of `sigma` code values, clamped to the code range.
inline std::vector<uint16_t> withNoise(const std::vector<uint16_t>& clean, double sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, sigma);
  std::vector<uint16_t> out(clean.size());
  for (size_t i = 0; i < clean.size(); ++i)
    out[i] = static_cast<uint16_t>(std::lround(std::clamp(clean[i] + noise(rng), 0.0, 65535.0)));
  return out;
}

/// PSNR in dB against a reference, over the samples for which `keep(index)` holds.
template <typename T, typename Keep>
double psnr(const std::vector<T>& a, const std::vector<T>& b, double peak, Keep keep) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (keep(i)) {
      const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
      sum += d * d;
      ++n;
    }
  return 10 * std::log10(peak * peak / (sum / static_cast<double>(n)));
}

template <typename T>
double psnr(const std::vector<T>& a, const std::vector<T>& b, double peak) {
  return psnr(a, b, peak, [](size_t) { return true; });
}

template <typename T>
double mean(const std::vector<T>& a) {
  double sum = 0;
  for (T v : a) sum += v;
  return sum / static_cast<double>(a.size());
}

}  // namespace vorta::testing
