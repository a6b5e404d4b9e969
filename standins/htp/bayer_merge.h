#pragma once

// The wrapper's Bayer merging network: the sparse R, G, B samples of several aligned frames of one
// tile in, the tile's full-resolution R, G, B out. Frame 0 is the reference: its demosaic is the guide,
// and the other frames' samples count by their distance from it against the tile's noise.

#include <cstdint>
#include <vector>

#include "runtime/platform/htp_model.h"

namespace vorta::htp {

struct BayerMergeScratch {
  std::vector<int8_t> colour;  // per frame and pixel: the colour present (0 R, 1 G, 2 B), -1 none
  std::vector<float> value;    // its value
  std::vector<float> guide;    // three planes: frame 0 demosaiced
  std::vector<float> green;    // the merged green plane
  std::vector<float> spread;   // noise estimates of the tile's blocks
};

/// `model.shape` gives the cells and the input channels (12 per frame: the four pixels of a cell times
/// R, G, B, code 0 absent), `model.output` the 2 x cells square of R, G, B; both coded by
/// `model.quant`.
void mergeBayerTile(const HtpModelDescriptor& model, const uint16_t* in, uint16_t* out,
                    BayerMergeScratch& scratch);

}  // namespace vorta::htp
