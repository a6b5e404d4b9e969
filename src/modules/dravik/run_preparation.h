#pragma once

// What a run works out before its first block: the block grid, the display curve of the sharpness
// scores, the normalisation constants of the network input and the tables that undo them.

#include <array>
#include <cstdint>
#include <vector>

#include "image/hx/mat.h"
#include "modules/dravik/frame_stages.h"
#include "modules/dravik/hx_dravik.h"

namespace vorta::dravik {

inline constexpr int kPadSize = 528;    // the block window
inline constexpr int kWarpSize = 672;   // the warp window
inline constexpr int kBlockStep = 512;  // the block step, and what a block writes

struct Crop {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
};

struct BlockRects {
  hx::Rect pad;    // 528 window
  hx::Rect warp;   // 672 window
  hx::Rect block;  // 512 region written to the output
};

/// Blocks in row-major order over the crop (or the frame); blocks whose 528 window is all zero in
/// `mask` (when it has data) are left out.
std::vector<BlockRects> blockGrid(int brows, int bcols, const Crop& crop, const hx::Mat& mask);

struct NormConstants {
  float cvtK = 0, cvtB = 0;          // norms 2 and 3
  float vstA[3] = {}, vstS[3] = {};  // norm 1, by colour B, G, R
  float vstK = 0;
};

NormConstants normConstants(Norm norm, float sensorgain, const float wbbgr[3], int depth);

struct InverseInputs {
  Norm norm;
  NormConstants k;
  const uint16_t* dq;  // output code -> half-precision bits
  int rawsat, rawdark;
  float wbbgr[3];
  float ispgain;
};

/// Three rows of 65536 entries (B, G, R): network output code -> 14-bit sample.
std::vector<uint16_t> inverseTables(const InverseInputs& in);

/// The dense flow's record for half-size planes of hrows x hcols: patches of 32 on a stride of 24 at
/// every level, finest level 1, the depth of the whole plane, two rounds at levels 0 and 1.
void setDisPara(AIBayerDisPara& dis, int hrows, int hcols);

}  // namespace vorta::dravik
