#pragma once

// The frame and block tasks of a run on the CPU: sharpness scores for the reference choice, flow
// fields from homographies, the warp window of a block, the inverse normalisation and the lens
// shading of a finished block, and the pattern turn of a single-frame run.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "image/hx/mat.h"
#include "image/hx/parallel.h"
#include "modules/dravik/raw_format.h"

namespace vorta::dravik {

/// The region of the luminance planes that a sharpness score reads: y0, height, x0, width.
struct ScoreRegion {
  int y0, height, x0, width;
};

/// The centre with an eighth cut on each side, or the crop halved.
ScoreRegion scoreRegion(int rows, int cols, int left, int top, int right, int bottom);

/// Sum of the largest 5 % of the gradient magnitudes of the region through the display curve.
uint32_t sharpness(const hx::Mat& luminance, const ScoreRegion& region, const uint8_t* lut);

/// Scores frames [0, n) of `planes` on the hx pool. The region's histogram sums must fit in 32 bits,
/// and `scores` holds one entry per frame: a broken check stops the process.
class Gradient final : public hx::ParallelTask {
 public:
  Gradient(const std::vector<hx::Mat>& planes, const ScoreRegion& region, const uint8_t* lut,
           std::vector<uint32_t>& scores);
  void operator()(int* next, int end) const override;

 private:
  const std::vector<hx::Mat>& planes_;
  ScoreRegion region_;
  const uint8_t* lut_;
  std::vector<uint32_t>& scores_;
};

/// The dense field of homography H (row-major, h8 taken as 1) over a rows x cols plane of (x, y) pairs:
/// H(p) - p where the homogeneous weight is positive, else 0.
void homographyFlow(const double* h, float* flow, int rows, int cols);

class CalcFlow final : public hx::ParallelTask {
 public:
  CalcFlow(const std::vector<std::array<double, 9>>& homos, const std::vector<float*>& flows, int rows,
           int cols)
      : homos_(homos), flows_(flows), rows_(rows), cols_(cols) {}
  void operator()(int* next, int end) const override;

 private:
  const std::vector<std::array<double, 9>>& homos_;
  const std::vector<float*>& flows_;
  int rows_, cols_;
};

/// The half-size window that frame data of block region r (half-size) is read from, after the flow
/// (`flow`, `step` floats per row); at most 336 wide and high, placed by the mean displacement. With
/// `log`, each limited axis prints the mean offset, the limited bounds and the window's size.
hx::Rect limitWindow(const float* flow, size_t step, hx::Rect r, int maxx, int maxy, bool log = false);

/// Network output (R, G, B codes) to B, G, R samples through the three inverse tables, rows [a, b).
void inverseRows(const uint16_t* src, const uint16_t* tables, uint16_t* dst, int cols, int a, int b);

/// inverseRows as a task over rows, any number of threads sharing one run.
class Inverse final : public hx::ParallelTask {
 public:
  Inverse(const uint16_t* src, const uint16_t* tables, uint16_t* dst, int cols)
      : src_(src), tables_(tables), dst_(dst), cols_(cols) {}
  void operator()(int* next, int end) const override {
    claimChunks(next, end, [this](int a, int b) { inverseRows(src_, tables_, dst_, cols_, a, b); });
  }

 private:
  const uint16_t* src_;
  const uint16_t* tables_;
  uint16_t* dst_;
  int cols_;
};

/// Lens shading of a 528 block (B, G, R samples) from the gain planes; `origin` is the block's
/// position in the frame, `colourPhase` the phase of red, green 1, green 2, blue.
struct BlockShading {
  const int16_t* planes;  // four planes of hrows x hcols
  int hrows, hcols;
  std::array<int, 4> colourPhase;
};
std::array<int, 4> colourPhases(uint32_t phaseWord);
void shadeRows(const BlockShading& s, hx::Point origin, uint16_t* block, int cols, int a, int b);

/// shadeRows as a task over half-rows (pairs of block rows).
class RunLSC final : public hx::ParallelTask {
 public:
  RunLSC(const BlockShading& s, hx::Point origin, uint16_t* block, int cols)
      : s_(s), origin_(origin), block_(block), cols_(cols) {}
  void operator()(int* next, int end) const override {
    claimChunks(next, end, [this](int a, int b) { shadeRows(s_, origin_, block_, cols_, a, b); });
  }

 private:
  BlockShading s_;
  hx::Point origin_;
  uint16_t* block_;
  int cols_;
};

/// Turns a frame (rows x cols samples, `step` samples per row) of pattern p into BGGR in place, and an
/// output image (3 samples a pixel) of that frame back into p's geometry.
void convertToBggr(uint16_t* frame, int rows, int cols, size_t step, CellPattern p);
void restoreFromBggr(uint16_t* image, int rows, int cols, size_t step, CellPattern p);

}  // namespace vorta::dravik
