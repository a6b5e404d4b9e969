#pragma once

// A burst that owns its pixels with the record that points at them, and a stand-in network.

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "modules/plev/plev.h"

namespace vorta {

constexpr uint32_t kRaw14 = 3393;  // + 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR
constexpr int kModeRgb = 3;

// A burst that owns its pixels, and the record that points at them.
struct Burst {
  int width, height;
  std::vector<std::vector<uint16_t>> frames;
  std::vector<uint16_t> output;
  PLEV_Param mr;

  Burst(int w, int h, int count, uint32_t format = kRaw14) : width(w), height(h), frames(count) {
    for (auto& f : frames) f.assign(static_cast<size_t>(w) * h, 0);
    output.assign(static_cast<size_t>(w) * h * 3 * 2, 0xDEAD);
    mr.align_mode = kModeRgb;
    this->format = format;
  }
  uint32_t format;

  // Fills the record's per-run fields; call after zel_plev_initialize, which resets them.
  void fill(std::array<float, 3> awbRgb = {1, 1, 1}) {
    mr.count = static_cast<int>(frames.size());
    mr.wbbgr = {awbRgb[2], awbRgb[1], awbRgb[0]};
    for (int i = 0; i < mr.count; ++i) {
      mr.input[i] = {};
      mr.input[i].u32PixelArrayFormat = format;
      mr.input[i].i32Width = width;
      mr.input[i].i32Height = height;
      mr.input[i].ppu8Plane[0] = reinterpret_cast<uint8_t*>(frames[i].data());
      mr.input[i].pi32Pitch[0] = width * 2;
      PLEV_FrameParam& f = mr.frame[i];
      f.depth = 14;
      f.shutter = 0.01f;
      f.awb = awbRgb;
      f.blacklevel = {0, 0, 0, 0};
    }
    mr.output = {};
    mr.output.u32PixelArrayFormat = KOVI_PAF_MULTIFRAME_OUT;
    mr.output.i32Width = width;
    mr.output.i32Height = height;
    mr.output.ppu8Plane[0] = reinterpret_cast<uint8_t*>(output.data());
    mr.output.pi32Pitch[0] = width * 6;
  }

  const uint16_t* image(int k) const { return output.data() + static_cast<size_t>(k) * width * height * 3; }
};

// The identity network: copies its input and remembers the first block's means of R, G and B (of
// the channels of a B, G, R block, or of the sites of an RGGB block).
struct Recorder {
  std::atomic<int> blocks{0};
  double mean[3] = {};
  int failBlock = -1;
  static Status run(void* user, const uint16_t* in, uint16_t* out, int n, int channels) {
    auto* self = static_cast<Recorder*>(user);
    const int k = self->blocks.fetch_add(1);
    if (k == 0) {
      double count[3] = {};
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          if (channels == 3) {
            for (int c = 0; c < 3; ++c) self->mean[c] += in[3 * (y * n + x) + c], ++count[c];
          } else {
            const int site = 2 * (y & 1) + (x & 1), c = site == 0 ? 0 : site == 3 ? 2 : 1;
            self->mean[c] += in[y * n + x];
            ++count[c];
          }
        }
      }
      for (int c = 0; c < 3; ++c) self->mean[c] /= count[c];
    }
    if (out != in) std::copy_n(in, static_cast<size_t>(n) * n * channels, out);
    return k == self->failBlock ? Status{9} : kOk;
  }
};

}  // namespace vorta
