#pragma once

// A block merge's scene for Plev's merge: the run's settings for blocks of one side, frames of 14-bit
// samples with their flows and warp rectangles, and the tables the merge reads. The tests and the
// bench choose the pictures and the motion; the settings are written here once.

#include <algorithm>
#include <cmath>
#include <vector>

#include "modules/plev/plev_impl.h"

namespace vorta::testing {

/// A smooth 14-bit texture of two ripples.
inline float mergeTexture(float x, float y) {
  return 5000 + 1800 * std::sin(x * 0.045f + 0.7f) * std::cos(y * 0.037f) +
         1200 * std::sin(x * 0.013f + y * 0.021f);
}

/// The settings of a merge of `frames` frames of rows x cols over `blocks` (each of the first one's
/// side): no zoom, noise scale 100.
inline void setUpBlockMerge(plev::PLEV& m, int rows, int cols, int frames,
                            const std::vector<hx::Rect>& blocks) {
  m.count = frames, m.sizes.brows = rows, m.sizes.bcols = cols;
  m.geo.PADSZ = blocks.front().width;
  m.levels.noise_scale = 100;
  m.frames.resize(frames);
  m.blocks.block_rects.assign(2, blocks);
  m.warp_geo = {.brows = rows, .bcols = cols, .PADSZ = m.geo.PADSZ, .WPSZ = m.geo.WPSZ};
}

/// 14-bit samples in Bayer pattern `pattern`, merged to codes of `aibit` bits.
inline void setMergeCodes(plev::PLEV& m, int pattern, int aibit) {
  m.levels.pattern = pattern;
  m.depth = 14;
  m.plan.aibit = aibit;
  m.tables.aimax = (1 << aibit) - 1;
}

/// A rows x cols frame of sample(r, c), clamped to 14 bits; rows are filled in order, so a sample
/// that draws noise draws it in that order.
template <class Sample>
plev::Mat mergeFrame(int rows, int cols, Sample&& sample) {
  plev::Mat frame(rows, cols, hx::HX_16SC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      frame.ptr<int16_t>(r)[c] = static_cast<int16_t>(std::clamp(sample(r, c), 0.0f, 16383.0f));
  return frame;
}

/// A half-size flow plane of a frame of rows x cols: cell (r, c) moves by offset(r, c, d), which writes
/// its two offsets to d.
template <class Offset>
plev::Mat mergeFlow(int rows, int cols, Offset&& offset) {
  plev::Mat flow(rows / 2, cols / 2, hx::HX_32FC2);
  for (int r = 0; r < rows / 2; ++r)
    for (int c = 0; c < cols / 2; ++c) offset(r, c, flow.ptr<float>(r) + 2 * c);
  return flow;
}

/// A half-size flow plane of one motion: every cell moves by (-dx / 2, -dy / 2).
inline plev::Mat uniformFlow(int rows, int cols, float dx, float dy) {
  return mergeFlow(rows, cols, [&](int, int, float* d) { d[0] = -dx / 2, d[1] = -dy / 2; });
}

/// Adds the next frame with its flow, its warp rectangles (one per block) and its sensor gain; its ISP
/// gain is 1.
inline void addMergeFrame(plev::PLEV& m, const plev::Mat& frame, const plev::Mat& flow,
                          const std::vector<hx::Rect>& warps, float sensorgain = 2) {
  PLEV_FrameParam& gains = m.frames[m.input.size()];
  gains.sensorgain = sensorgain, gains.ispgain = 1;
  m.input.push_back(frame);
  m.corspd.push_back(flow);
  m.warp_rects.frames.push_back(warps);
}

/// The quantisation table and the noise model, once the frames are in.
inline void finishMergeTables(plev::PLEV& m) {
  plev::setQuantLut(m.plan, m.tables);
  plev::setNoiseModel(m.tables.rawA, m.tables.rawB, m.count, m.levels.noise_scale, m.frames);
}

}  // namespace vorta::testing
