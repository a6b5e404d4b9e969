#pragma once

// One pass of the DIS refactor: the flow of a frame inside the rectangles around its ghosts, the
// frame's images warped by it, the mask of where they still differ from the darker frame, and the
// images pulled towards the darker frame's under that mask.

#include <cstdint>
#include <vector>

#include "image/imgproc/dis_flow.h"
#include "image/mqv/dump.h"
#include "image/mqv/mat.h"
#include "stages/effect_param.h"

namespace vorta {

/// Entry [a][b] holds frame a at frame b's exposure.
using ExposureGrid = std::vector<std::vector<mqv::Mat>>;

/// The pair (a, b) of one pass: b is warped towards a. In the middle-and-low pass, c is the frame
/// whose exposure b's images are carried along at.
struct RefactorPair {
  int a, b, c;
  int slot;         ///< index of the pass's flow and difference mask
  const char* tag;  ///< "midlow_low" or "norm_mid", in the log lines and dump names
  bool saturated;   ///< the flow over the whole image at once
  bool big_ghost;   ///< the second rectangle search over the whole image
  bool midlow;      ///< the middle-and-low pass, with its own difference mask
};

/// What every pass of a shot shares.
struct RefactorSettings {
  int32_t margin = 16;              ///< rectangle step and smallest rectangle side
  float thres_scale = 1.0f;         ///< of the difference masks' thresholds
  bool portrait_ok = false;         ///< the difference masks' portrait rule
  bool check_area = false;          ///< rectangles over half the image become the whole image
  bool second_rect_search = false;  ///< as in DisRectOptions
  mqv::Mat portrait;                ///< the reference's 8UC1 portrait mask
  mqv::DumpTarget dump;
};

/// Where a pass writes: the flow, second flow and difference mask at the pair's slot, the
/// refactored gray, channel maximum and colour at frame b. All are allocated by the caller.
struct RefactorResults {
  std::vector<mqv::Mat>& flow_x;
  std::vector<mqv::Mat>& flow_y;
  std::vector<mqv::Mat>& raw_x;
  std::vector<mqv::Mat>& raw_y;
  std::vector<mqv::Mat>& diff;
  std::vector<mqv::Mat>& gray;
  std::vector<mqv::Mat>& max;
  std::vector<mqv::Mat>& colour;
  uint8_t* single_region;  ///< set when the second search found one region
};

/// One pass over the pair of `p`, inside the ghosts of `mask` (8UC1) with `mask_blur` as the
/// difference masks' valid weight. The grays of `g` and colours of `c` that the pass changes (b at
/// c's exposure in the middle-and-low pass) are rewritten in place.
void refactor_pair(mqv::DISOpticalFlow& dis, const mqv::Mat& mask, const mqv::Mat& mask_blur, ExposureGrid& g,
                   ExposureGrid& c, const RefactorPair& p, const RefactorSettings& settings,
                   const effect_param& effect, RefactorResults& out);

/// The middle-and-low pass of a three-frame bracket: frame 1 onto frame 0, carrying frame 1 at the
/// reference's exposure along ("midlow_low", slot 1).
void refactor_midlow(mqv::DISOpticalFlow& dis, const mqv::Mat& mask, const mqv::Mat& mask_blur,
                     ExposureGrid& g, ExposureGrid& c, bool saturated, const RefactorSettings& settings,
                     const effect_param& effect, RefactorResults& out);
/// The normal pass: the reference r onto frame r - 1 ("norm_mid", slot r).
void refactor_norm(mqv::DISOpticalFlow& dis, const mqv::Mat& mask, const mqv::Mat& mask_blur, ExposureGrid& g,
                   ExposureGrid& c, int r, bool saturated, bool big_ghost, const RefactorSettings& settings,
                   const effect_param& effect, RefactorResults& out);

}  // namespace vorta
