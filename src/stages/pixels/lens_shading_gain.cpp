/*
 * Turns a coarse lens shading table and three white-balance gains into four gain planes, and
 * applies such planes to a RAW frame in place. lsc_rescale works first and fills the planes;
 * apply_lsc_digitalgain then reads them, one plane for each position in the 2x2 cell. The two
 * share no state beyond those buffers, so the caller must size the planes as half the frame's
 * width and height. Both check their input before they write, then spread the rows over
 * parallel_for.
 */
#include "stages/pixels/lens_shading_gain.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "image/mqv/error.h"
#include "image/mqv/log.h"
#include "image/mqv/parallel.h"
#include "runtime/base/arith.h"
#include "runtime/platform/log.h"
#include "stages/raw/bayer.h"
#include "stages/raw/normalize14.h"

namespace vorta {
namespace {

constexpr int kWeightOne = 256;    // Q8 interpolation weights
constexpr int kQ10 = 1024;         // gain 1.0
constexpr int kDeepestDepth = 14;  // frames deeper than this are reduced first
constexpr int64_t kRescaleStripePixels = 65536;
constexpr int64_t kGainStripePixels = 262144;

// One axis of the interpolation: for each output position the grid node on its left (or above) and
// that node's weight; the next node takes 256 minus it.
struct AxisWeights {
  std::vector<int> node;
  std::vector<uint32_t> weight;
};

AxisWeights axis_weights(int grid, int out) {
  AxisWeights a;
  a.node.resize(out);
  a.weight.resize(out);
  for (int x = 0; x < out; ++x) {
    // Multiplied before the division, so that the weight's truncation sees the exact position.
    const double pos = (x + 0.5) * (grid - 1) / out;
    const int i = static_cast<int>(std::floor(pos));
    if (i < 0) {
      a.node[x] = 0;
      a.weight[x] = kWeightOne;
    } else if (i < grid) {
      a.node[x] = i;
      a.weight[x] = static_cast<uint32_t>((i - pos + 1) * kWeightOne);
    } else {
      a.node[x] = grid - 1;
      a.weight[x] = 0;
    }
  }
  return a;
}

uint16_t rounded_q10(float gain) { return saturate_trunc<uint16_t>(static_cast<double>(gain * kQ10) + 0.5); }

}  // namespace

Status lsc_rescale(const _tag_ZEL_LenshadingTable* lsc, uint16_t* const planes[kGainPlanes], int cols,
                   int rows, int pattern, const float gains[3]) {
  // Zero cols or rows pass: the loops then have nothing to write.
  if (planes == nullptr || gains == nullptr || cols < 0 || rows < 0) return kInvalidArgument;
  const BayerLayout layout{valid_pattern(pattern) ? pattern : ZBP_RGGB};
  const size_t count = static_cast<size_t>(cols) * rows;
  // The white-balance gain of each table colour R, Gr, Gb, B.
  const float colour_gain[4] = {gains[0], gains[1], gains[1], gains[2]};

  if (lsc == nullptr || lsc->enable_lsc == 0) {
    for (int c = 0; c < 4; ++c) {
      uint16_t* plane = planes[layout.phase_of(static_cast<CfaColour>(c))];
      std::fill(plane, plane + count, rounded_q10(colour_gain[c]));
    }
    return kOk;
  }

  const int ws = lsc->lsc_w;
  const int hs = lsc->lsc_h;
  if (ws < 1 || hs < 1 || ws * hs > kLensShadingCells) {
    mqv::logAssert("Ws * Hs <= 1024", __func__, __FILE__, __LINE__);
    return kInvalidArgument;
  }
  const int cells = ws * hs;
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < cells; ++i) {
      // The negated comparison also refuses NaN, which `<= 0` would let through.
      if (!(lsc->flscTable[c][i] > 0)) {
        mqv::logAssert("lsc->flscTable[c][i] > 0", __func__, __FILE__, __LINE__);
        return kInvalidArgument;
      }
    }
  }

  // Grid planes by phase, Q10 times the white-balance gain, truncated.
  std::vector<uint16_t> grid(static_cast<size_t>(kGainPlanes) * cells);
  for (int c = 0; c < 4; ++c) {
    // The table is ordered by colour and the planes by phase, so the layout maps one to the other.
    // A cell of 1.5 with a gain of 2.0 is stored as 3072.
    uint16_t* g = grid.data() + static_cast<size_t>(layout.phase_of(static_cast<CfaColour>(c))) * cells;
    for (int i = 0; i < cells; ++i)
      g[i] = saturate_trunc<uint16_t>(lsc->flscTable[c][i] * kQ10 * colour_gain[c]);
  }
  const AxisWeights wx = axis_weights(ws, cols);
  const AxisWeights wy = axis_weights(hs, rows);
  // Both greens take the Gr shading: the Gb table is only checked, and its plane is a copy.
  const int gr_plane = layout.phase_of(CfaColour::kGr);
  const int gb_plane = layout.phase_of(CfaColour::kGb);

  mqv::parallel_for(
      mqv::Range(0, rows),
      [&](const mqv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
          const uint32_t wy0 = wy.weight[y];
          const uint32_t wy1 = kWeightOne - wy0;
          // A single-row grid has no node below: its weight is 0, so the row itself stands in.
          const int below = wy.node[y] + 1 < hs ? ws : 0;
          for (int k = 0; k < kGainPlanes; ++k) {
            if (k == gb_plane) continue;
            const uint16_t* g = grid.data() + static_cast<size_t>(k) * cells;
            uint16_t* out = planes[k] + static_cast<size_t>(y) * cols;
            for (int x = 0; x < cols; ++x) {
              const uint32_t wx0 = wx.weight[x];
              const uint32_t wx1 = kWeightOne - wx0;
              const int n = wy.node[y] * ws + wx.node[x];
              const int right = wx.node[x] + 1 < ws ? 1 : 0;
              const uint32_t left_col = wy0 * g[n] + wy1 * g[n + below];
              const uint32_t right_col = wy0 * g[n + right] + wy1 * g[n + below + right];
              // Both weight pairs add up to 256, so the shift by 16 returns to Q10: nodes 1024 and
              // 2048 under weights 192 and 64 give 1280. The largest sum, 65535 x 65536, still
              // fits 32 unsigned bits.
              out[x] = static_cast<uint16_t>((left_col * wx0 + right_col * wx1) >> 16);
            }
          }
        }
      },
      static_cast<double>(static_cast<int64_t>(cols) * rows / kRescaleStripePixels));
  // Must follow the loop, which skips the Gb plane and completes the Gr plane copied here.
  std::copy(planes[gr_plane], planes[gr_plane] + count, planes[gb_plane]);
  return kOk;
}

Status apply_lsc_digitalgain(_tag_RAWImage& frame, const uint16_t* const planes[kGainPlanes]) {
  const int w = frame.i32Width;
  const int h = frame.i32Height;
  if (frame.data == nullptr || planes == nullptr || w < 2 || h < 2 || frame.depth < 1 || frame.depth > 16) {
    __android_log_print(ANDROID_LOG_ERROR, "QB", "apply_lsc_digitalgain: no %dx%d frame of depth %d", w, h,
                        frame.depth);
    return kInvalidArgument;
  }
  // The step is in bytes, the stride in samples; a step shorter than a packed row counts as
  // packed.
  const int stride = frame.step >= 2 * w ? frame.step / 2 : w;

  // The combined gain is checked before any sample changes, on the depth the kernel will see.
  const int depth = std::min(frame.depth, kDeepestDepth);
  int black = frame.lBlackLevel[0];
  if (frame.depth > kDeepestDepth) black = black_to_14bit(black, black, frame.depth);
  // A level on the 14-bit scale is shifted down to the frame's depth: 1024 in a 10-bit frame
  // becomes 64.
  if (black >= kBlack14Threshold) black >>= kDeepestDepth - depth;
  const int maxv = (1 << depth) - 1;
  const int range = maxv - black;
  // For 10 bits and black 64 this is 1023 x 1024 / 959 = 1092. A black level at or above white
  // gives 0, which avoids the division and turns the samples to 0.
  const int64_t stretch = range > 0 ? int64_t{maxv} * kQ10 / range : 0;
  const float gain_f = frame.ispGain * static_cast<float>(stretch);
  // Written negated so that a NaN gain is refused too.
  if (!(gain_f >= 0) || gain_f >= 65536.0f) {
    __android_log_print(ANDROID_LOG_ERROR, "QB",
                        "apply_lsc_digitalgain: ISP gain %f with black %d does not fit",
                        static_cast<double>(frame.ispGain), black);
    return kInvalidArgument;
  }
  const uint32_t gain = static_cast<uint32_t>(gain_f);

  if (frame.depth > kDeepestDepth) {
    CovertRawToCertainBit(reinterpret_cast<unsigned char*>(frame.data),
                          reinterpret_cast<unsigned char*>(frame.data), w, h, stride * 2, frame.depth,
                          kDeepestDepth);
    // Saved because the loop overwrites entry 0 on its first pass, while each entry is converted
    // with the original first level. The depth is updated last, since the conversions need the old
    // one.
    const int first = frame.lBlackLevel[0];
    for (int& b : frame.lBlackLevel) b = black_to_14bit(b, first, frame.depth);
    frame.depth = kDeepestDepth;
  }

  const int cw = w / 2;
  const uint32_t ublack = static_cast<uint32_t>(std::max(black, 0));
  uint16_t* data = frame.data;
  // Works on whole cells: the last row or column of an odd-sized frame keeps its values.
  mqv::parallel_for(
      mqv::Range(0, h / 2),
      [&](const mqv::Range& r) {
        for (int cy = r.start; cy < r.end; ++cy) {
          for (int k = 0; k < kGainPlanes; ++k) {
            uint16_t* row = data + static_cast<size_t>(2 * cy + (k >> 1)) * stride + (k & 1);
            const uint16_t* plane = planes[k] + static_cast<size_t>(cy) * cw;
            for (int cx = 0; cx < cw; ++cx) {
              const uint32_t p = row[2 * cx];
              const uint64_t above = p > ublack ? p - ublack : 0;
              // The product is taken in 64 bits, and the limit of 65535 keeps the next product
              // with a 16-bit plane entry within 32 bits. With black 64 and gain 1092, sample 500
              // gives 465; a plane entry of 1536 then makes it 697.
              const uint32_t t = static_cast<uint32_t>(std::min<uint64_t>((512 + above * gain) >> 10, 65535));
              const uint32_t s = std::min<uint32_t>((t * plane[cx]) >> 10, 65535);
              row[2 * cx] = static_cast<uint16_t>(std::min<uint32_t>(s, maxv));
            }
          }
        }
      },
      static_cast<double>(static_cast<int64_t>(w) * h / kGainStripePixels));
  return kOk;
}

}  // namespace vorta
