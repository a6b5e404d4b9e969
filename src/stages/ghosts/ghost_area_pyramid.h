#pragma once

#include <vorta/kovi.h>

#include <cstdint>
#include <vector>

#include "image/mqv/dump.h"
#include "image/mqv/mat.h"
#include "runtime/base/status.h"
#include "stages/effect_param.h"

namespace vorta {

/// A two- or three-frame bracket of small 8-bit grays, warped onto the reference (the last frame).
struct GhostPyramidInputs {
  mqv::Mat lsc_gain;                ///< 16UC1 lens-shading gain map in Q10, any size
  std::vector<mqv::Mat> compare;    ///< N grays, one per frame; give the small size
  std::vector<mqv::Mat> matched;    ///< brightness-matched grays; for N = 3 entry 3 stands in for entry 0
  std::vector<mqv::Mat> highlight;  ///< per-frame channel maxima: entries ref_id and ref_id - 1 are read
  std::vector<float> ev;            ///< a frame below -8 EV takes no part
  std::vector<__tag_rect> valid;    ///< per-frame valid rectangle in small-size pixels
  float gain = 1.0f;                ///< the reference's total gain
  int32_t ref_id = 0;               ///< N - 1
  int32_t lux_index = 0;            ///< of the reference
  bool gain_highlight_threshold = false;  ///< the highlight threshold follows `gain` instead of 252
  mqv::DumpTarget dump;                   ///< where the working masks go at dump level
};

/// The ghost masks of a bracket: 8-bit maps of matched gray 0's size with soft edges, the merged
/// difference map, and the pixel counts of the highlight ghosts.
struct GhostMaps {
  mqv::Mat ghost;
  mqv::Mat hl_ghost;      ///< ghosts bright in the reference and not in the middle frame
  mqv::Mat mid_hl_ghost;  ///< ghosts bright in both; all 0 for two frames
  mqv::Mat total;
  mqv::Mat diff;          ///< merged level-0 difference map
  int32_t hl_count = 0;   ///< added to: pixels moved by the reference pass less the middle-frame count
  int32_t mid_count = 0;  ///< added to: pixels moved by the middle-frame pass
};

/// Finds where the scene moved between the frames of the bracket and splits it into ordinary and
/// highlight ghosts. ref_id 0 changes nothing; lists that do not describe a bracket of 2 or 3 frames
/// with the reference last give kInvalidArgument and change nothing.
Status calc_ghost_area_pyramid(const GhostPyramidInputs& in, const effect_param& effect, GhostMaps& out);

}  // namespace vorta
