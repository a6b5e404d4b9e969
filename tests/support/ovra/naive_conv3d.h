#pragma once

// A 3-D convolution in 64-bit arithmetic over volumes (channels, depth, height, width): the independent
// answer for every Conv3D route. Pads are taken as the layer states them, filled by their mode.

#include <cmath>
#include <cstdint>
#include <vector>

#include "ovra/format/block.h"

namespace vorta::ovra::testing {

struct NaiveConv3D {
  int inC, outC, groups = 1;
  int in[3];  // depth, height, width
  int k[3], s[3], dl[3], before[3], after[3];
  int padMode = 0;  // 0 constant, 1 replicate, 2 reflect, 3 symmetric
  int out(int axis) const {
    return (before[axis] + in[axis] + after[axis] - ((k[axis] - 1) * dl[axis] + 1)) / s[axis] + 1;
  }
};

/// The data index that position i (-before <= i < n + after) of an axis reads, or -1 for the pad
/// value: reflect bounces off the edge elements, symmetric off the edges between elements.
inline int naiveSource(int mode, int n, int i) {
  if (i >= 0 && i < n) return i;
  switch (mode) {
    case 1: return i < 0 ? 0 : n - 1;
    case 2:
      while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
      return i;
    case 3:
      while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
      return i;
    default: return -1;
  }
}

/// out[o][z][y][x] = bias[o] + sum of w x v over the window, in doubles (float layers) or exactly (8-bit
/// layers with `Acc` = int64_t and `value`, `weight` taking off the zero points). Dense inputs and
/// weights [o][i of the group][kd][kh][kw]; `magnitude` gets the sum of |terms| per output.
template <class Acc, class In, class W, class Value, class Weight>
std::vector<Acc> naiveConv3D(const NaiveConv3D& g, const std::vector<In>& in, const std::vector<W>& weights,
                             const std::vector<Acc>& bias, In padValue, Value value, Weight weight,
                             std::vector<double>* magnitude = nullptr) {
  const int od = g.out(0), oh = g.out(1), ow = g.out(2);
  const int inCg = g.inC / g.groups, outCg = g.outC / g.groups;
  std::vector<Acc> out(static_cast<size_t>(g.outC) * od * oh * ow);
  if (magnitude) magnitude->assign(out.size(), 0.0);
  size_t at = 0;
  for (int o = 0; o < g.outC; ++o)
    for (int z = 0; z < od; ++z)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x, ++at) {
          Acc acc = bias.empty() ? Acc{} : bias[o];
          double mag = std::fabs(static_cast<double>(acc));
          for (int i = 0; i < inCg; ++i) {
            const int c = o / outCg * inCg + i;
            for (int a = 0; a < g.k[0]; ++a)
              for (int b = 0; b < g.k[1]; ++b)
                for (int e = 0; e < g.k[2]; ++e) {
                  const int sz = naiveSource(g.padMode, g.in[0], z * g.s[0] + a * g.dl[0] - g.before[0]);
                  const int sy = naiveSource(g.padMode, g.in[1], y * g.s[1] + b * g.dl[1] - g.before[1]);
                  const int sx = naiveSource(g.padMode, g.in[2], x * g.s[2] + e * g.dl[2] - g.before[2]);
                  const bool pad = sz < 0 || sy < 0 || sx < 0;
                  const In v =
                      pad ? padValue
                          : in[((static_cast<size_t>(c) * g.in[0] + sz) * g.in[1] + sy) * g.in[2] + sx];
                  const Acc term =
                      value(v) *
                      weight(weights[((static_cast<size_t>(o) * inCg + i) * g.k[0] + a) * g.k[1] * g.k[2] +
                                     b * g.k[2] + e]);
                  acc += term;
                  mag += std::fabs(static_cast<double>(term));
                }
          }
          out[at] = acc;
          if (magnitude) (*magnitude)[at] = mag;
        }
  return out;
}

/// Writes the Conv3D layer record words of g: pad mode, groups, outputs, the window of each axis,
/// bias (0 or 1) and the fused activation.
inline void storeConv3D(uint8_t* record, const NaiveConv3D& g, bool bias, uint32_t activation) {
  const uint32_t beforeAt[3] = {100, 92, 96}, afterAt[3] = {112, 104, 108};
  store<int32_t>(record, 44, g.padMode);
  store<int32_t>(record, 48, g.groups);
  store<int32_t>(record, 52, g.outC);
  for (int a = 0; a < 3; ++a) {
    store<int32_t>(record, 56 + 4 * a, g.k[a]);
    store<int32_t>(record, 68 + 4 * a, g.s[a]);
    store<int32_t>(record, 80 + 4 * a, g.dl[a]);
    store<int32_t>(record, beforeAt[a], g.before[a]);
    store<int32_t>(record, afterAt[a], g.after[a]);
  }
  store<uint32_t>(record, 116, bias ? 1 : 0);
  store<uint32_t>(record, 156, activation);
}

}  // namespace vorta::ovra::testing
