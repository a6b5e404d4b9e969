#pragma once

// Building blocks of the kernel tables' sum plans.

#include "ovra/cpu/kernels/conv_template.h"

namespace vorta::ovra::conv_plans {

inline constexpr int8_t P = kPlus;

// Lanes by column over the rows, summed pairwise as a vector reduction does, then the running value.
inline constexpr int8_t kLanes4ThenRunning[] = {4, 0, 1, P, 2, 3, P, P, P};

// The tail of the 5 x 5 stride-2 kernels, depthwise and general: columns 0 to 3 in four lanes, then
// column 4 tap by tap.
constexpr SumPlan tail5x5s2() {
  return thenProducts(laneTail(5, 5, 4, kLanes4ThenRunning), {4, 9, 14, 19, 24});
}

constexpr RowPlans same(const SumPlan& body, const SumPlan& tail) { return sameForAllRows(body, tail); }

constexpr KernelPlan uniform(ConvGeometry g, const SumPlan& body, const SumPlan& tail) {
  KernelPlan k{.g = g};
  k.blocked[0] = k.blocked[1] = k.lone[0] = k.lone[1] = same(body, tail);
  return k;
}

// A kernel without further stated order: one chain from the stored value per input channel, and in
// the tail a separate sum added to it.
constexpr KernelPlan plainAccumulating(ConvGeometry g) {
  const int taps = g.kh * g.kw;
  return uniform(g, rasterChain(taps), addedToStored(taps));
}

}  // namespace vorta::ovra::conv_plans
