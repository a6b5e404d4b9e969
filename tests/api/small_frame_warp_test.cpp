// The quick size keeps its geometry: at 768 x 576 the picture's static edges lie where the simulator's
// ground truth puts them, shot after shot. Each block of the picture is matched against the truth's
// luminance over whole-pixel shifts; the tone curve is monotonic, so the normalised correlation finds
// the block where it lies.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "camera.h"
#include "simulator/burst.h"

namespace vorta::api {
namespace {

constexpr int kBlock = 24;
constexpr int kSearch = 6;
constexpr int kBorder = 48;           ///< beyond the valid rectangle of a shaken burst
constexpr int kMotionMargin = 12;     ///< pixels around the moving object that are left out
constexpr double kMinContrast = 1.0;  ///< a block's spread of log2 luminance (an edge), to be matched at all
constexpr double kWhiteStops = 0.0;   ///< log2 of an EV 0 white
constexpr double kTie = 0.01;         ///< correlations this close are one match
constexpr double kMinMatch = 0.8;     ///< a best correlation below this is no match: the block is skipped

struct Plane {
  int width, height;
  std::vector<double> v;
  double at(int x, int y) const { return v[static_cast<size_t>(y) * width + x]; }
};

/// log2 of the truth's luminance as frame `frame` sees the scene (the picture has the geometry of the
/// reference frame that the engine chose), sampled bilinearly at each pixel's centre.
Plane truthLuminance(const sim::Truth& t, int frame) {
  const int w = t.width, h = t.height;
  std::vector<double> scene(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < scene.size(); ++i) {
    const float* bgr = &t.radiance[3 * i];
    scene[i] = std::log2(0.0722 * bgr[0] + 0.7152 * bgr[1] + 0.2126 * bgr[2] + 1e-3);
  }
  const std::array<double, 9> m = t.toScene(frame);
  Plane p{w, h, std::vector<double>(scene.size())};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Scene coordinates with pixel centres at half-integers, as the frame's.
      const double sx = m[0] * (x + 0.5) + m[1] * (y + 0.5) + m[2] - 0.5;
      const double sy = m[3] * (x + 0.5) + m[4] * (y + 0.5) + m[5] - 0.5;
      const int x0 = std::clamp(static_cast<int>(std::floor(sx)), 0, w - 2);
      const int y0 = std::clamp(static_cast<int>(std::floor(sy)), 0, h - 2);
      const double fx = std::clamp(sx - x0, 0.0, 1.0), fy = std::clamp(sy - y0, 0.0, 1.0);
      const auto at = [&](int xx, int yy) { return scene[static_cast<size_t>(yy) * w + xx]; };
      p.v[static_cast<size_t>(y) * w + x] = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                                            fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
    }
  }
  return p;
}

/// Where the moving object is in any frame, widened by kMotionMargin.
std::vector<uint8_t> movingArea(const sim::Truth& t) {
  std::vector<uint8_t> any(static_cast<size_t>(t.width) * t.height, 0);
  for (const auto& mask : t.motion_masks)
    for (size_t i = 0; i < any.size(); ++i) any[i] |= mask[i];
  std::vector<uint8_t> wide(any.size(), 0);
  for (int y = 0; y < t.height; ++y) {
    for (int x = 0; x < t.width; ++x) {
      if (!any[static_cast<size_t>(y) * t.width + x]) continue;
      for (int yy = std::max(0, y - kMotionMargin); yy <= std::min(t.height - 1, y + kMotionMargin); ++yy)
        for (int xx = std::max(0, x - kMotionMargin); xx <= std::min(t.width - 1, x + kMotionMargin); ++xx)
          wide[static_cast<size_t>(yy) * t.width + xx] = 1;
    }
  }
  return wide;
}

double correlation(const Plane& a, int ax, int ay, const Plane& b, int bx, int by) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (int y = 0; y < kBlock; ++y) {
    for (int x = 0; x < kBlock; ++x) {
      const double p = a.at(ax + x, ay + y), q = b.at(bx + x, by + y);
      sa += p, sb += q, saa += p * p, sbb += q * q, sab += p * q;
    }
  }
  const double n = kBlock * kBlock;
  const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return va > 0 && vb > 0 ? (sab - sa * sb / n) / std::sqrt(va * vb) : -1;
}

/// A block's spread of log2 luminance, or 0 where it holds light above white: the tone curve spreads the
/// sun into a glow that no shift matches.
double spread(const Plane& p, int x0, int y0) {
  double lo = 1e9, hi = -1e9;
  for (int y = 0; y < kBlock; ++y)
    for (int x = 0; x < kBlock; ++x)
      lo = std::min(lo, p.at(x0 + x, y0 + y)), hi = std::max(hi, p.at(x0 + x, y0 + y));
  return hi > kWhiteStops ? 0 : hi - lo;
}

TEST(SmallFrameWarp, StaticEdgesStayWhereTheTruthPutsThemOverSeeds) {
  setenv("VORTA_OPENCL", "off", 1);
  for (const uint64_t seed : {1, 2, 3, 4, 5}) {
    sim::BurstConfig config;
    config.seed = seed;
    const sim::Burst burst = sim::simulateBurst(config);
    Camera camera(burst);
    camera.addFrames();
    VortaHdrUserData user{};
    const Picture picture = camera.process(burst.camera, &user);
    ASSERT_EQ(picture.status, 0) << "seed " << seed;
    ASSERT_GE(user.i32RefIndex, 0);
    const int w = burst.width(), h = burst.height();
    Plane y{w, h, std::vector<double>(picture.y.begin(), picture.y.end())};
    const Plane truth = truthLuminance(burst.truth, user.i32RefIndex);
    const std::vector<uint8_t> moving = movingArea(burst.truth);

    int matched = 0, worst = 0, worstX = 0, worstY = 0;
    for (int by = kBorder; by + kBlock + kBorder <= h; by += kBlock) {
      for (int bx = kBorder; bx + kBlock + kBorder <= w; bx += kBlock) {
        bool still = true;
        for (int yy = by - kSearch; yy < by + kBlock + kSearch && still; ++yy)
          for (int xx = bx - kSearch; xx < bx + kBlock + kSearch && still; ++xx)
            still = !moving[static_cast<size_t>(yy) * w + xx];
        if (!still || spread(truth, bx, by) < kMinContrast) continue;
        // Along a straight edge or a periodic pattern several shifts match alike: of the shifts within
        // kTie of the best, the smallest counts.
        double c[2 * kSearch + 1][2 * kSearch + 1];
        double best = -2;
        for (int dy = -kSearch; dy <= kSearch; ++dy)
          for (int dx = -kSearch; dx <= kSearch; ++dx)
            best = std::max(best,
                            c[dy + kSearch][dx + kSearch] = correlation(y, bx + dx, by + dy, truth, bx, by));
        int shift = kSearch;
        for (int dy = -kSearch; dy <= kSearch; ++dy)
          for (int dx = -kSearch; dx <= kSearch; ++dx)
            if (c[dy + kSearch][dx + kSearch] >= best - kTie)
              shift = std::min(shift, std::max(std::abs(dx), std::abs(dy)));
        if (best < kMinMatch) continue;
        ++matched;
        if (shift > worst) worst = shift, worstX = bx, worstY = by;
      }
    }
    EXPECT_GT(matched, 60) << "seed " << seed;
    EXPECT_LE(worst, 1) << "seed " << seed << ": the block at (" << worstX << ", " << worstY << ") lies "
                        << worst << " pixels from the truth";
  }
}

}  // namespace
}  // namespace vorta::api
