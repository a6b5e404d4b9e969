#pragma once

// A block merge's scene for Plev's merge: the run's records for blocks of one side, frames of 14-bit
// samples with their flows and warp rectangles, and the tables the merge reads. The tests and the
// bench choose the pictures and the motion; the settings are written here once.

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "modules/plev/ocl_fusion.h"
#include "modules/plev/plev_impl.h"

namespace vorta::testing {

/// The records of a run that the CPU and the device merges read, with the merge's work images, the
/// device's records of the run and the device's fusion (null until a test starts one).
struct MergeScene {
  plev::RunParams run;
  plev::FrameGeometry sizes;
  plev::AlignmentResults aligned;
  plev::FlowBlocks blocks;
  plev::BlockLayout layout;
  plev::ValueTables tables;
  plev::LensShading shading;
  plev::BlockWork work;
  plev::OclMfPara para;
  plev::OclMfFrameBufs bufs;
  std::unique_ptr<plev::OclBlockFusion> gpu;

  plev::FusionRecords records() const { return {run, sizes, aligned, blocks, layout, tables, shading}; }
  plev::BlockMergeInput mergeInput() const { return plev::mergeInput(records()); }
  Status prepareOCLPara() { return plev::fillOclRecords(plev::oclRunSource(records()), para, bufs); }
  plev::OclRunInput oclRunInput() const { return plev::oclRunInput(records(), para, bufs); }
  plev::OclBlockPlaces oclBlockPlaces() const { return plev::oclBlockPlaces(records()); }
};

/// A smooth 14-bit texture of two ripples.
inline float mergeTexture(float x, float y) {
  return 5000 + 1800 * std::sin(x * 0.045f + 0.7f) * std::cos(y * 0.037f) +
         1200 * std::sin(x * 0.013f + y * 0.021f);
}

/// The settings of a merge of `frames` frames of rows x cols over `blocks` (each of the first one's
/// side): no zoom, noise scale 100.
inline void setUpBlockMerge(MergeScene& m, int rows, int cols, int frames,
                            const std::vector<hx::Rect>& blocks) {
  m.run.count = frames, m.sizes.brows = rows, m.sizes.bcols = cols;
  m.layout.geo.PADSZ = blocks.front().width;
  m.run.levels.noise_scale = 100;
  m.run.frames.resize(frames);
  m.layout.blocks.block_rects.assign(2, blocks);
  m.layout.warp_geo = {.brows = rows, .bcols = cols, .PADSZ = m.layout.geo.PADSZ, .WPSZ = m.layout.geo.WPSZ};
}

/// 14-bit samples in Bayer pattern `pattern`, merged to codes of `aibit` bits.
inline void setMergeCodes(MergeScene& m, int pattern, int aibit) {
  m.run.levels.pattern = pattern;
  m.run.depth = 14;
  m.run.plan.aibit = aibit;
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
inline void addMergeFrame(MergeScene& m, const plev::Mat& frame, const plev::Mat& flow,
                          const std::vector<hx::Rect>& warps, float sensorgain = 2) {
  PLEV_FrameParam& gains = m.run.frames[m.aligned.input.size()];
  gains.sensorgain = sensorgain, gains.ispgain = 1;
  m.aligned.input.push_back(frame);
  m.aligned.corspd.push_back(flow);
  m.layout.warp_rects.frames.push_back(warps);
}

/// The quantisation table and the noise model, once the frames are in.
inline void finishMergeTables(MergeScene& m) {
  plev::setQuantLut(m.run.plan, m.tables);
  plev::setNoiseModel(m.tables.rawA, m.tables.rawB, m.run.count, m.run.levels.noise_scale, m.run.frames);
}

}  // namespace vorta::testing
