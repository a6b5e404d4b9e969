#pragma once

// Synthetic Bayer bursts with ground truth for the module's tests: a scene sampled at shifted
// positions, mosaicked in one of the four patterns, with optional noise, and the record that runs it.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "modules/dravik/dravik_run.h"
#include "modules/dravik/frame_stages.h"
#include "modules/dravik/hx_dravik.h"
#include "modules/dravik/network.h"
#include "modules/dravik/raw_format.h"

namespace vorta::dravik::testing {

inline constexpr int kDepth = 12;
inline constexpr int kDark = 64;
inline constexpr int kSat = (1 << kDepth) - 1;
// 12-bit Kovi codes: the family 0xD11 in Kovi pattern order (RGGB, GRBG, GBRG, BGGR).
inline constexpr uint32_t kFormat12 = 0xD11;

/// Colour of pixel (x, y) for Kovi pattern p: 0 R, 1 G, 2 B.
inline int bayerColour(int kovi, int x, int y) {
  const int rx = kovi & 1, ry = kovi >> 1;  // where red sits
  if ((x & 1) == rx && (y & 1) == ry) return 0;
  if ((x & 1) != rx && (y & 1) != ry) return 2;
  return 1;
}

/// Linear scene value of colour c (0 R, 1 G, 2 B) in [0, 1] at a position.
using Scene = std::function<double(int c, double x, double y)>;

struct Burst {
  int rows, cols, kovi;
  std::vector<std::vector<uint16_t>> frames;
};

inline Burst makeBurst(const Scene& scene, int rows, int cols, int kovi,
                       const std::vector<std::pair<double, double>>& shifts, double noiseSigma,
                       uint32_t seed) {
  Burst b{rows, cols, kovi, {}};
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (const auto& [dx, dy] : shifts) {
    std::vector<uint16_t> f(static_cast<size_t>(rows) * cols);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const double v =
            kDark + scene(bayerColour(kovi, x, y), x + dx, y + dy) * (kSat - kDark) + noiseSigma * noise(rng);
        f[static_cast<size_t>(y) * cols + x] =
            static_cast<uint16_t>(std::lround(std::fmin(std::fmax(v, 0.0), kSat)));
      }
    b.frames.push_back(std::move(f));
  }
  return b;
}

/// Fills the record for a run over the first `count` frames into `out` (rows x cols x 3).
inline void fillRecord(HX_DRAVIK_Param& mr, Burst& b, int count, std::vector<uint16_t>& out,
                       const float wbbgr[3], float gain) {
  for (int i = 0; i < count; ++i) {
    mr.input[i] = {};
    mr.input[i].u32PixelArrayFormat = kFormat12 + static_cast<uint32_t>(b.kovi);
    mr.input[i].i32Width = b.cols;
    mr.input[i].i32Height = b.rows;
    mr.input[i].ppu8Plane[0] = reinterpret_cast<uint8_t*>(b.frames[i].data());
  }
  out.assign(static_cast<size_t>(b.rows) * b.cols * 3, 0xFFFF);
  mr.output = {};
  mr.output.u32PixelArrayFormat = KOVI_PAF_MULTIFRAME_OUT;
  mr.output.i32Width = b.cols;
  mr.output.i32Height = b.rows;
  mr.output.ppu8Plane[0] = reinterpret_cast<uint8_t*>(out.data());
  mr.count = count;
  mr.rawdark = kDark;
  mr.wbbgr = {wbbgr[0], wbbgr[1], wbbgr[2]};
  mr.sensorgain = gain;
}

/// Runs a filled record (defaults, frames and `model` set; no initialise) on the CPU stages, the
/// reference of the OpenCL road that the entry points take.
inline Status runOnCpuStages(HX_DRAVIK_Param& mr) {
  std::unique_ptr<Network> network;
  RETURN_IF_ERROR(Network::create(mr.model, &network));
  RawFormat format{};
  if (!rawFormatOf(mr.input[0].u32PixelArrayFormat, &format)) return kInvalidArgument;
  const std::unique_ptr<FrameStages> stages = makeCpuStages();
  return runDravik(mr, format, *network, *stages);
}

/// What the module should write for scene value v of colour c (B, G, R order in `wbbgr`).
inline double expectedCode(double v, double wb) { return v * wb * 16383.0; }

}  // namespace vorta::dravik::testing
