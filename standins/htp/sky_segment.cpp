#include "sky_segment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vorta::htp {
namespace {

constexpr int kBlock = 4;
constexpr float kBlueMin = 0.03f;
constexpr float kBrightMin = 0.55f;
constexpr float kTextureScale = 0.05f;

struct BlockFeatures {
  float luma, blue, red, texture;
};

}  // namespace

void segmentSky(const uint8_t* rgb, uint8_t* scores, int rows, int columns) {
  const int gw = columns / kBlock, gh = rows / kBlock;
  if (gw == 0 || gh == 0) {
    for (int i = 0; i < rows * columns; ++i) scores[2 * i] = 255, scores[2 * i + 1] = 0;
    return;
  }
  std::vector<BlockFeatures> block(static_cast<size_t>(gw) * gh);
  for (int by = 0; by < gh; ++by)
    for (int bx = 0; bx < gw; ++bx) {
      float luma[kBlock][kBlock];
      BlockFeatures f{};
      for (int y = 0; y < kBlock; ++y)
        for (int x = 0; x < kBlock; ++x) {
          const uint8_t* p = rgb + ((by * kBlock + y) * columns + bx * kBlock + x) * 3;
          const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
          const float l = 0.299f * r + 0.587f * g + 0.114f * b;
          luma[y][x] = l;
          f.luma += l, f.blue += b - l, f.red += r - l;
        }
      // Contrast between neighbouring pixels and between the block's halves, both ways.
      float h = 0, v = 0, hh = 0, vv = 0;
      for (int k = 0; k < kBlock; ++k)
        for (int i = 0; i < kBlock; ++i) {
          const float s = i % 2 == 0 ? 1.0f : -1.0f, half = i < kBlock / 2 ? 1.0f : -1.0f;
          h += s * luma[k][i], v += s * luma[i][k], hh += half * luma[k][i], vv += half * luma[i][k];
        }
      f.texture = std::abs(h) + std::abs(v) + std::abs(hh) + std::abs(vv);
      constexpr float kArea = kBlock * kBlock;
      f.luma /= kArea, f.blue /= kArea, f.red /= kArea, f.texture /= kArea;
      block[static_cast<size_t>(by) * gw + bx] = f;
    }
  // Evidence per block, from its 3 x 3 neighbourhood; the decision d in -1 .. 1.
  std::vector<float> decision(block.size());
  for (int by = 0; by < gh; ++by)
    for (int bx = 0; bx < gw; ++bx) {
      float texture = 0, blue = 0, red = 0, chroma = 0;
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int y = by + dy, x = bx + dx;
          if (y < 0 || x < 0 || y >= gh || x >= gw) continue;
          const BlockFeatures& f = block[static_cast<size_t>(y) * gw + x];
          texture += f.texture, blue += f.blue, red += f.red, chroma += std::abs(f.blue) + std::abs(f.red);
          ++n;
        }
      texture /= 9.0f, blue /= n, red /= n, chroma /= n;  // missing neighbours count as smooth
      const BlockFeatures& f = block[static_cast<size_t>(by) * gw + bx];
      const float smooth = std::max(0.0f, 1.0f - texture / kTextureScale);
      const float blueSky =
          std::clamp(12 * (std::max(blue, 0.0f) - kBlueMin) - 6 * std::max(red, 0.0f), 0.0f, 1.0f);
      const float bright = std::clamp(10 * (f.luma - kBrightMin) - 20 * chroma, 0.0f, 1.0f);
      const float sky = std::max(0.0f, blueSky + bright + smooth - 1.0f);
      const float prior = 1.0f - static_cast<float>(by) / static_cast<float>(std::max(gh - 1, 1));
      decision[static_cast<size_t>(by) * gw + bx] = std::clamp(2 * sky + 0.6f * prior - 0.8f, -1.0f, 0.99f);
    }
  // Bilinear enlargement of the decision to pixels; scores 128 -+ 127 d.
  for (int y = 0; y < rows; ++y) {
    const float gy = std::clamp((y + 0.5f) / kBlock - 0.5f, 0.0f, static_cast<float>(gh - 1));
    const int y0 = static_cast<int>(gy), y1 = std::min(y0 + 1, gh - 1);
    const float fy = gy - static_cast<float>(y0);
    for (int x = 0; x < columns; ++x) {
      const float gx = std::clamp((x + 0.5f) / kBlock - 0.5f, 0.0f, static_cast<float>(gw - 1));
      const int x0 = static_cast<int>(gx), x1 = std::min(x0 + 1, gw - 1);
      const float fx = gx - static_cast<float>(x0);
      const auto at = [&](int yy, int xx) { return decision[static_cast<size_t>(yy) * gw + xx]; };
      const float d = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) +
                      fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
      const int offset = static_cast<int>(std::lround(127.0f * d));
      uint8_t* s = scores + (static_cast<size_t>(y) * columns + x) * 2;
      s[0] = static_cast<uint8_t>(128 - offset), s[1] = static_cast<uint8_t>(128 + offset);
    }
  }
}

}  // namespace vorta::htp
