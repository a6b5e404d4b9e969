/*
 * Computes on the CPU what a run needs before its blocks. blockGrid places three nested windows
 * per block, normConstants derives the constants of the input normalisation from the gain, and
 * inverseTables uses the same constants to map each network code back to a sample. The norm given
 * to both must match, because normConstants leaves the other norm's constants at 0 and
 * inverseTables divides by them.
 */
#include "modules/dravik/run_preparation.h"

#include <algorithm>
#include <cmath>

#include "runtime/base/arith.h"

namespace vorta::dravik {
namespace {

constexpr int kOutMax = 16383;

// Start of a window of `size` around block start r, pulled back inside a frame of `n`.
int windowStart(int r, int margin, int size, int n) {
  return r - margin < 0 ? 0 : std::min(n - size, r - margin);
}

// The window must lie inside the mask, which has one byte per frame pixel; the first nonzero byte
// ends the scan.
bool allZero(const hx::Mat& mask, int x, int y) {
  for (int r = 0; r < kPadSize; ++r) {
    const uint8_t* p = mask.ptr<uint8_t>(y + r) + x;
    if (std::any_of(p, p + kPadSize, [](uint8_t v) { return v != 0; })) return false;
  }
  return true;
}

}  // namespace

std::vector<BlockRects> blockGrid(int brows, int bcols, const Crop& crop, const hx::Mat& mask) {
  std::vector<BlockRects> blocks;
  const int r0 = crop.empty() ? 0 : crop.top, r1 = crop.empty() ? brows : crop.bottom;
  const int c0 = crop.empty() ? 0 : crop.left, c1 = crop.empty() ? bcols : crop.right;
  for (int r = r0; r < r1; r += kBlockStep) {
    for (int c = c0; c < c1; c += kBlockStep) {
      // Near the far edge the windows move back instead of shrinking, so the frame must be at
      // least as large as each window. With 3000 rows, r = 512 gives starts 504, 432 and 512 (528,
      // 672 and 512 windows); the last, r = 2560, gives 2472, 2328 and 2488, so its block overlaps
      // the one before by 72 rows.
      const int y528 = windowStart(r, 8, kPadSize, brows), x528 = windowStart(c, 8, kPadSize, bcols);
      const int y672 = windowStart(y528, 72, kWarpSize, brows),
                x672 = windowStart(x528, 72, kWarpSize, bcols);
      const int y512 = std::max(0, std::min(brows - kBlockStep, r)),
                x512 = std::max(0, std::min(bcols - kBlockStep, c));
      if (!mask.empty() && allZero(mask, x528, y528)) continue;
      blocks.push_back({{x528, y528, kPadSize, kPadSize},
                        {x672, y672, kWarpSize, kWarpSize},
                        {x512, y512, kBlockStep, kBlockStep}});
    }
  }
  return blocks;
}

NormConstants normConstants(Norm norm, float sensorgain, const float wbbgr[3], int depth) {
  NormConstants k;
  const float g = 100.0f * sensorgain;
  const float a = 0.00052926224f * g + 0.014463904f;
  const float b = 8.163604e-7f * g * g + 0.00088776695f * g + 0.058539607f;
  if (norm == Norm::kLinear || norm == Norm::kLinearUngained) {
    k.cvtK = 0.9999502f / a;
    // Only the offset follows the bit depth, times 4 at 12 bits and 16 at 14. At gain 1, a is
    // about 0.0674 and b 0.1555, so cvtK is about 14.84 and cvtB 29.69 at 10 bits.
    k.cvtB = (b / a / a - 4.5423717f) * 0.9999502f * static_cast<float>(std::ldexp(1.0, depth - 10));
  } else {
    const float a1 = a / 255.0f;
    const double b1 = static_cast<double>(b) / 65025.0;
    for (int c = 0; c < 3; ++c) {
      k.vstA[c] = wbbgr[c] * a1;
      const double va = k.vstA[c];
      // The 0.0625 * va taken off here cancels the 0.0625 subtracted in inverseTables; changing
      // one alone shifts every sample.
      k.vstS[c] = static_cast<float>(0.375 * va * va + std::max(b1 * wbbgr[c] * wbbgr[c], 0.0) - 0.0625 * va);
    }
    k.vstK = 153.67802f;
  }
  return k;
}

std::vector<uint16_t> inverseTables(const InverseInputs& in) {
  std::vector<uint16_t> t(3 * 65536);
  // Divides in every norm, so rawsat must differ from rawdark.
  const int s = in.rawsat - in.rawdark;
  const double sd = s;
  for (int c = 0; c < 3; ++c) {
    const double w = in.wbbgr[c];
    for (int q = 0; q < 65536; ++q) {
      const float h = half_to_float(in.dq[q]);
      double v;
      switch (in.norm) {
        case Norm::kLinear: v = ((sd * h / w - in.k.cvtB) / in.k.cvtK) / sd * w * kOutMax; break;
        case Norm::kLinearUngained: {
          const float num = static_cast<float>(s) * h - in.k.cvtB;
          v = (static_cast<double>(num) / in.k.cvtK) / sd * w * kOutMax;
          break;
        }
        default: {
          // The curve is undone by squaring, which would turn a negative h into a positive sample,
          // hence the floor at 0.
          const float hc = h < 0 ? 0.0f : std::min(h, 1.0f);
          const float tt = in.k.vstK * (in.k.vstA[c] * hc) * 0.5f;
          const float vv = (tt * tt - in.k.vstS[c]) / in.k.vstA[c] - 0.0625f;
          v = in.ispgain * static_cast<float>(in.rawsat) / static_cast<float>(s) * vv *
              static_cast<float>(kOutMax);
          break;
        }
      }
      t[c * 65536 + q] = static_cast<uint16_t>(std::clamp(saturate_round<int32_t>(v), 0, kOutMax));
    }
  }
  return t;
}

void setDisPara(AIBayerDisPara& d, int hrows, int hcols) {
  constexpr int kPatch = 32, kStride = 24, kBorder = 32, kDescent = 30, kRefinement = 5;
  d = {};
  d.finest_scale = 1;
  for (int i = 0; i < flow::OclDisPara::kScales; ++i) {
    d.patch_size[i] = kPatch;
    d.patch_stride[i] = kStride;
    d.border_size[i] = kBorder;
    d.patch_size_half[i] = kPatch / 2;
  }
  d.grad_descent_iter = kDescent;
  d.variational_refinement_iter = kRefinement;
  d.use_mean_normalization = 1;
  d.use_spatial_propagation = 1;
  const int q = std::min(hrows, hcols) / kPatch;
  // The smaller side limits the depth by whole patches, the larger by its ratio to 128. For 1500 x
  // 2000, q = 46 gives 5 and log2(15.6) + 0.5 gives 4, so the coarsest level is 4. A side under 32
  // gives -1.
  d.coarsest_scale = d.dis_coarsest =
      q < 1 ? -1
            : std::min(static_cast<int>(std::log2(static_cast<double>(q))),
                       static_cast<int>(std::log2(std::max(hrows, hcols) / 128.0) + 0.5));
  for (int i = 0; i < flow::kTypedScales; ++i) d.dis_type[i] = i < 2 ? 1 : 0;
  d.dis_width = hcols;
  d.dis_height = hrows;
}

}  // namespace vorta::dravik
