// Hot pixels: frame 0 is searched for samples far above their eight same-colour neighbours, alone or
// in pairs, and the marked positions of every frame are clamped to their neighbourhood, in place.

#include <algorithm>

#include "modules/plev/cv_bridge.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/tasks.h"

namespace vorta::plev {
namespace {

constexpr int kThreshold = 2;
constexpr float kFactor = 1.0f;
constexpr int kEdge = 4;  // rows and columns at each side that are never marked
constexpr uint8_t kLone = 1;
constexpr uint8_t kPair = 2;

// The same-colour neighbours in their fixed order.
constexpr int kNeighbours[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};

// A frame's samples, rows `stride` samples apart.
struct Frame {
  int16_t* data;
  size_t stride;
  int s(int y, int x) const { return data[static_cast<size_t>(y) * stride + x]; }
  int16_t& at(int y, int x) const { return data[static_cast<size_t>(y) * stride + x]; }
};

// The maximum and runner-up of the neighbours of (y, x) taken so far; both start at the first one.
struct MaxAndRunner {
  const Frame& f;
  int y, x;
  int max = f.s(y + kNeighbours[0][0], x + kNeighbours[0][1]), run = max;

  void take(int k) {
    const int v = f.s(y + kNeighbours[k][0], x + kNeighbours[k][1]);
    if (v > max) {
      run = max;
      max = v;
    } else if (v > run) {
      run = v;
    }
  }
};

// Maximum and runner-up of all eight neighbours of (y, x).
void maxAndRunner(const Frame& f, int y, int x, int* maxOut, int* runOut) {
  MaxAndRunner n{f, y, x};
  for (int k = 1; k < 8; ++k) n.take(k);
  *maxOut = n.max;
  *runOut = n.run;
}

}  // namespace

void correctBadPixels(const PLEV_Param& mr, int pattern, int depth) {
  const int rows = mr.input[0].i32Height, cols = mr.input[0].i32Width;
  const int b = mr.rawdark;
  const int scale = 1 << depth;
  int gains[4];
  for (int pos = 0; pos < 4; ++pos) {
    const int colour = cellColour(pattern, pos);
    gains[pos] = colour == 1 ? scale : static_cast<int>(mr.wbbgr[colour] * static_cast<float>(scale) + 0.5f);
  }
  // Weighted values stay in 32 bits and are not wrapped to 16: a 14-bit green sample 2048 above black
  // weighs 32768, which a 16-bit value would read as -32768, so the brightest hot pixels would weigh
  // less than their neighbours and be left uncorrected.
  auto weighted = [&](const Frame& f, int y, int x) {
    return (gains[2 * (y & 1) + (x & 1)] * (f.s(y, x) - b) + 512) >> 10;
  };
  auto adjacentMax = [&](const Frame& f, int y, int x) {
    int m = INT32_MIN;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        if (dy || dx) m = std::max(m, weighted(f, y + dy, x + dx));
      }
    }
    return m;
  };
  std::vector<Frame> frames;
  for (int i = 0; i < mr.count; ++i) {
    const int pitch = mr.input[i].pi32Pitch[0];
    frames.push_back({reinterpret_cast<int16_t*>(mr.input[i].ppu8Plane[0]),
                      static_cast<size_t>(pitch ? pitch / 2 : cols)});
  }
  Mat mask(rows, cols, hx::HX_8UC1);
  cvView(mask).setTo(0);
  const Frame& f0 = frames[0];
  forEachItem(Range(kEdge, rows - kEdge), [&](int r) {
    uint8_t* marks = mask.ptr<uint8_t>(r);
    for (int c = kEdge; c < cols - kEdge; ++c) {
      const int d = f0.s(r, c) - b;
      if (d < kThreshold) continue;
      int max8, run8;
      maxAndRunner(f0, r, c, &max8, &run8);
      if (kFactor * static_cast<float>(max8 - b) < static_cast<float>(d)) {
        if (kFactor * static_cast<float>(adjacentMax(f0, r, c)) <= static_cast<float>(weighted(f0, r, c)))
          marks[c] = kLone;
        continue;
      }
      const float runD = kFactor * static_cast<float>(run8 - b);
      if (!(runD < static_cast<float>(d) && runD < static_cast<float>(max8 - b))) continue;
      int my = 0, mx = 0;
      for (const auto& n : kNeighbours) {
        if (f0.s(r + n[0], c + n[1]) == max8) {
          my = r + n[0];
          mx = c + n[1];
          break;
        }
      }
      const int dM = f0.s(my, mx) - b;
      if (dM < kThreshold) continue;
      int maxM, runM;
      maxAndRunner(f0, my, mx, &maxM, &runM);
      const float runMD = kFactor * static_cast<float>(runM - b);
      if (!(runMD <= static_cast<float>(dM) && runMD <= static_cast<float>(maxM - b))) continue;
      if (kFactor * static_cast<float>(adjacentMax(f0, r, c)) < static_cast<float>(weighted(f0, r, c)))
        marks[c] = kPair;
    }
  });
  forEachItem(Range(0, mr.count), [&](int i) {
    const Frame& f = frames[i];
    for (int y = kEdge; y < rows - kEdge; ++y) {
      const uint8_t* marks = mask.ptr<uint8_t>(y);
      for (int x = kEdge; x < cols - kEdge; ++x) {
        if (!marks[x]) continue;
        const int d = f.s(y, x) - b;
        if (d <= kThreshold) continue;
        if (marks[x] == kLone) {
          int m, run;
          maxAndRunner(f, y, x, &m, &run);
          if (kFactor * static_cast<float>(m - b) < static_cast<float>(d))
            f.at(y, x) = static_cast<int16_t>(m);
          continue;
        }
        // Each runner-up along the way that stays within the bound replaces the pixel in turn.
        MaxAndRunner n{f, y, x};
        for (int k = 1; k < 8; ++k) {
          n.take(k);
          if (kFactor * static_cast<float>(n.run - b) < static_cast<float>(d))
            f.at(y, x) = static_cast<int16_t>(n.run);
        }
      }
    }
  });
}

}  // namespace vorta::plev
