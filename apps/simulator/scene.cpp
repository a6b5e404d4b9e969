/*
 * Computes the radiance of a procedural picture point by point from a seed. The constructor draws
 * the layout once; background() then tries the face, chart, stripes and building in that order,
 * and splits the rest into sky and ground, so the first match hides what lies behind it. Surface
 * texture comes from fbm(), which sums octaves of the lattice noise in noise(). renderBackground()
 * samples the same function in parallel without locks, since the layout stays fixed and each row
 * has its own part of the buffer.
 */
#include "simulator/scene.h"

#include "simulator/parallel_rows.h"
#include "simulator/random.h"

#include <algorithm>
#include <cmath>

namespace vorta::sim {
namespace {

// Each texture hashes its own stream, so the patterns differ. fbm() adds 100 per octave, so these
// values must stay less than 100 apart or octaves would share a stream.
enum NoiseStream : uint64_t {
  kCloudNoise = 11,
  kGroundNoise = 12,
  kWallNoise = 13,
  kShadowNoise = 14,
  kHorizonNoise = 15
};

struct Box {
  double u0, v0, u1, v1;  // fractions of the width and the height

  bool contains(double u, double v) const { return u >= u0 && u < u1 && v >= v0 && v < v1; }
};

constexpr Box kBuilding{0.05, 0.22, 0.36, 0.80};
constexpr Box kStripes{0.40, 0.26, 0.52, 0.68};
constexpr Box kChart{0.56, 0.54, 0.95, 0.78};
// Overlaps the chart for u 0.56 to 0.62 and v 0.74 to 0.78; the chart shows there because
// background() tests it first.
constexpr Box kShadow{0.38, 0.74, 0.62, 0.96};

constexpr int kChartColumns = 6;
constexpr int kChartRows = 3;
// Row 0 saturated colours, row 1 natural colours, row 2 a neutral grey ramp of one stop per patch.
constexpr Rgb kChartPatches[kChartRows][kChartColumns] = {
    {{0.45f, 0.05f, 0.04f},
     {0.07f, 0.35f, 0.06f},
     {0.05f, 0.08f, 0.40f},
     {0.60f, 0.50f, 0.05f},
     {0.45f, 0.08f, 0.35f},
     {0.06f, 0.35f, 0.45f}},
    {{0.42f, 0.30f, 0.22f},
     {0.18f, 0.16f, 0.10f},
     {0.12f, 0.18f, 0.30f},
     {0.25f, 0.30f, 0.08f},
     {0.30f, 0.15f, 0.20f},
     {0.50f, 0.30f, 0.08f}},
    {{0.90f, 0.90f, 0.90f},
     {0.45f, 0.45f, 0.45f},
     {0.225f, 0.225f, 0.225f},
     {0.1125f, 0.1125f, 0.1125f},
     {0.05625f, 0.05625f, 0.05625f},
     {0.028f, 0.028f, 0.028f}},
};
constexpr Rgb kChartBorder{0.02f, 0.02f, 0.02f};
constexpr Rgb kWindowDark{0.010f, 0.012f, 0.016f};
constexpr Rgb kWindowLit{3.0f, 2.4f, 1.4f};
constexpr Rgb kSkin{0.42f, 0.30f, 0.22f};

Rgb scaled(const Rgb& c, double k) {
  return {static_cast<float>(c[0] * k), static_cast<float>(c[1] * k), static_cast<float>(c[2] * k)};
}

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

}  // namespace

Scene::Scene(const SceneOptions& options) : options_(options), unit_(options.height) {
  // The order of the draws is part of the picture: swapping them changes what a given seed
  // produces.
  Random layout(options.seed, 1);
  horizon_phase_ = layout.uniform(0.0, 1.0);
  sun_x_ = options.width * layout.uniform(0.72, 0.86);
  sun_y_ = options.height * layout.uniform(0.10, 0.16);
  object_radius_ = 0.045 * unit_;
  object_radiance_ = {2.4f, 1.6f, 0.5f};
  if (options.face) {
    const double cx = options.width * 0.66, cy = options.height * 0.33;
    const double rx = 0.07 * unit_, ry = 0.095 * unit_;
    // Truncated to whole pixels: at 768x576 this is 466, 135 to 547, 244. background() draws the
    // ellipse from these edges, so the painted face matches faceRect().
    face_rect_ = {static_cast<int32_t>(cx - rx), static_cast<int32_t>(cy - ry), static_cast<int32_t>(cx + rx),
                  static_cast<int32_t>(cy + ry)};
  }
}

// Blends the hashed values of the four surrounding lattice corners, along x and then y. Adjoining
// cells hash the same shared corners, which keeps the result continuous.
double Scene::noise(double x, double y, uint64_t stream) const {
  const double fx = std::floor(x), fy = std::floor(y);
  const auto corner = [&](double cx, double cy) {
    // cx takes the upper 32 bits and cy the lower. Without the mask, the sign bits of a negative
    // cy would flip the cx half.
    const uint64_t key = (static_cast<uint64_t>(static_cast<int64_t>(cx)) << 32) ^
                         static_cast<uint64_t>(static_cast<int64_t>(cy) & 0xffffffff);
    return unitOf(hashOf(options_.seed, stream, key));
  };
  const double tx = smooth(x - fx), ty = smooth(y - fy);
  const double top = corner(fx, fy) + (corner(fx + 1, fy) - corner(fx, fy)) * tx;
  const double bottom = corner(fx, fy + 1) + (corner(fx + 1, fy + 1) - corner(fx, fy + 1)) * tx;
  return top + (bottom - top) * ty;
}

// Each octave has half the weight of the one before and 2.03 times its frequency. The weights of
// three octaves sum to 0.875, which the division undoes; zero octaves would give 0 / 0.
double Scene::fbm(double x, double y, int octaves, uint64_t stream) const {
  double sum = 0, amplitude = 0.5, total = 0;
  for (int octave = 0; octave < octaves; ++octave) {
    sum += amplitude * noise(x, y, stream + 100 * octave);
    total += amplitude;
    x *= 2.03;
    y *= 2.03;
    amplitude *= 0.5;
  }
  return sum / total;  // 0 .. 1, mean 0.5
}

bool Scene::objectCovers(const ObjectPlace& place, double x, double y) const {
  const double dx = x - place.x, dy = y - place.y;
  return dx * dx + dy * dy < object_radius_ * object_radius_;
}

Rgb Scene::background(double x, double y) const {
  const double u = x / options_.width, v = y / options_.height;
  const double X = x / unit_, Y = y / unit_;  // layout units: circles stay round at any aspect

  if (options_.face && x >= face_rect_.left && x < face_rect_.right && y >= face_rect_.top &&
      y < face_rect_.bottom) {
    const double cx = 0.5 * (face_rect_.left + face_rect_.right),
                 cy = 0.5 * (face_rect_.top + face_rect_.bottom);
    const double ex = (x - cx) / (0.5 * (face_rect_.right - face_rect_.left));
    const double ey = (y - cy) / (0.5 * (face_rect_.bottom - face_rect_.top));
    if (ex * ex + ey * ey < 1.0) {
      // In units of the half-axes, the eyes span 0.26 to 0.50 either side of the centre and sit
      // above it, as y grows downwards.
      const bool eye = std::abs(std::abs(ex) - 0.38) < 0.12 && std::abs(ey + 0.2) < 0.07;
      return eye ? Rgb{0.03f, 0.025f, 0.02f} : scaled(kSkin, 1.0 - 0.35 * ex);  // lit from the left
    }
  }

  if (kChart.contains(u, v)) {
    const double cu = (u - kChart.u0) / (kChart.u1 - kChart.u0) * kChartColumns;
    const double cv = (v - kChart.v0) / (kChart.v1 - kChart.v0) * kChartRows;
    // The clamp keeps the table index in range should rounding bring cu up to 6. At u = 0.60, cu
    // is about 0.615: column 0, clear of the border.
    const int column = std::min(static_cast<int>(cu), kChartColumns - 1);
    const int row = std::min(static_cast<int>(cv), kChartRows - 1);
    const bool border = cu - column < 0.08 || cu - column > 0.92 || cv - row < 0.08 || cv - row > 0.92;
    return border ? kChartBorder : kChartPatches[row][column];
  }

  if (kStripes.contains(u, v)) {
    // Bars whose period shrinks from the top down: edges and fine detail for alignment.
    const double period = 0.05 - 0.035 * (v - kStripes.v0) / (kStripes.v1 - kStripes.v0);
    // The period falls from 0.05 to 0.015 of the height, or 28.8 to 8.6 pixels at 576 rows. The
    // phase counts from X = 0, so the bars lean left on the way down.
    const bool bright = std::fmod(X / period, 1.0) < 0.5;
    return bright ? Rgb{0.70f, 0.68f, 0.62f} : Rgb{0.04f, 0.04f, 0.05f};
  }

  if (kBuilding.contains(u, v)) {
    const double wu = (u - kBuilding.u0) / (kBuilding.u1 - kBuilding.u0) * 3.0;
    const double wv = (v - kBuilding.v0) / (kBuilding.v1 - kBuilding.v0) * 4.0;
    const int wc = static_cast<int>(wu), wr = static_cast<int>(wv);
    // A window fills the middle half of its cell in a grid of 3 by 4, and is tested before the
    // bricks so that no mortar line crosses it.
    const bool window = wu - wc > 0.25 && wu - wc < 0.75 && wv - wr > 0.25 && wv - wr < 0.75;
    if (window) return wc == 1 && wr == 1 ? kWindowLit : kWindowDark;
    const bool mortar = std::fmod(Y * 60.0, 1.0) < 0.12;
    const double grain = 0.75 + 0.5 * fbm(X * 40.0, Y * 40.0, 2, kWallNoise);
    return mortar ? Rgb{0.12f, 0.11f, 0.10f} : scaled({0.34f, 0.24f, 0.18f}, grain);
  }

  // Holding the noise's y at 0 gives a curve along u, between 0.39 and 0.47 of the height.
  const double horizon = 0.39 + 0.08 * noise(3.0 * u + 7.0 * horizon_phase_, 0.0, kHorizonNoise);
  if (v < horizon) {
    // Deep blue overhead, paler towards the horizon, with clouds.
    const double t = v / horizon;
    const double cloud = 0.8 + 0.4 * fbm(X * 3.0, Y * 6.0, 3, kCloudNoise);
    const double sky[3] = {(0.8 + 0.7 * t) * cloud, (1.2 + 0.5 * t) * cloud, (2.4 - 0.5 * t) * cloud};
    const double d = std::sqrt((x - sun_x_) * (x - sun_x_) + (y - sun_y_) * (y - sun_y_)) / unit_;
    const double sun_radius = 0.03;
    if (d < sun_radius) return {options_.peak, options_.peak, 0.95f * options_.peak};
    // The glow is a quarter of the peak at the sun's rim and a sixteenth 0.04 further out: 1.5 and
    // 0.375 for a peak of 6.
    const double fall = 1.0 + ((d - sun_radius) / 0.04) * ((d - sun_radius) / 0.04);
    const double glow = 0.25 * options_.peak / (fall * fall);
    return {static_cast<float>(sky[0] + glow), static_cast<float>(sky[1] + glow),
            static_cast<float>(sky[2] + 0.9 * glow)};
  }

  const double texture = fbm(X * 12.0, Y * 24.0, 4, kGroundNoise);
  if (kShadow.contains(u, v))
    return scaled({0.018f, 0.016f, 0.014f}, 0.3 + 1.4 * fbm(X * 30, Y * 30, 2, kShadowNoise));
  const double depth = (v - horizon) / (1.0 - horizon);  // brighter towards the camera
  return scaled({0.20f, 0.17f, 0.09f}, (0.4 + 1.2 * texture) * (0.6 + 0.6 * depth));
}

std::vector<float> Scene::renderBackground(int margin) const {
  const int w = options_.width + 2 * margin, h = options_.height + 2 * margin;
  std::vector<float> bgr(static_cast<size_t>(w) * h * 3);
  parallelRows(h, [&](int first, int end) {
    for (int row = first; row < end; ++row) {
      float* out = bgr.data() + static_cast<size_t>(row) * w * 3;
      for (int col = 0; col < w; ++col, out += 3) {
        // Taking off the margin puts scene pixel (0, 0) at row and column margin of the buffer;
        // the half moves to the pixel's centre.
        const Rgb c = background(col - margin + 0.5, row - margin + 0.5);
        out[0] = c[2];
        out[1] = c[1];
        out[2] = c[0];
      }
    }
  });
  return bgr;
}

}  // namespace vorta::sim
