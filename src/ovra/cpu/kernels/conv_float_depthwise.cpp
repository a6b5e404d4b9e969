// The named depthwise float convolution kernels and the orders in which their outputs add up.

#include <iterator>

#include "ovra/cpu/kernels/conv_plans_common.h"

namespace vorta::ovra {
namespace {

using namespace conv_plans;

// The running value of a depthwise kernel is the bias.

constexpr KernelPlan dw2x2s1() {
  // Row 0's two products form a sum from zero and row 1's go onto the bias, giving (p0 + p1) +
  // ((bias + p2) + p3). Float addition is not associative, so moving a tap to another sum can
  // change the last bits of the output.
  const SumPlan body = PlanBuilder(2)
                           .startAt(0, SumStart::kZero)
                           .startAt(1, SumStart::kRunning)
                           .product(0, 0, 0)
                           .product(0, 0, 1)
                           .product(1, 0, 2)
                           .product(1, 0, 3)
                           .tree({0, 1, P});
  // One product per sum, with the bare bias in sum 4, so the postfix gives ((p0 + p2) + (p1 + p3))
  // + bias.
  PlanBuilder tail(5);
  for (int s = 0; s < 4; ++s) tail.startAt(s, SumStart::kZero).product(s, 0, s);
  tail.startAt(4, SumStart::kRunning);
  return uniform({.kh = 2, .kw = 2}, body, tail.tree({0, 2, P, 1, 3, P, P, 4, P}));
}

constexpr KernelPlan dw3x3s1() {
  KernelPlan k{.g = {.kh = 3, .kw = 3}, .pairRows = true};
  PlanBuilder second(1);
  // The second row of a pair takes the bottom filter row first, then taps 0 to 5, all in one sum.
  // The list must stay a permutation of 0 to 8, or a tap is lost or counted twice.
  for (int t : {6, 8, 7, 0, 1, 2, 3, 4, 5}) second.product(0, 0, t);
  // The odd taps 1, 3, 5 and 7 go onto the bias, the five even ones onto a sum from zero.
  const SumPlan single =
      PlanBuilder(2).taps(0, 0, 9, [](int t) { return t % 2 == 1 ? 0 : 1; }).tree({0, 1, P});
  const SumPlan tail = laneTail(3, 3, {0, 2, P, 1, 3, P, P});
  // The three body plans serve the first row of a pair, the second, and a row left without a
  // partner. The other slots keep their defaults here, whereas uniform fills all four.
  k.blocked[1] = {{rasterChain(9), second.chain(), single}, {tail, tail, tail}};
  return k;
}

// One partial sum per filter column, rows in order.
constexpr KernelPlan dw3x3dilated(int d) {
  const SumPlan body = PlanBuilder(3).taps(0, 0, 9, [](int t) { return t % 3; }).chain();
  return uniform({.kh = 3, .kw = 3, .dh = d, .dw = d}, body, rasterChain(9));
}

constexpr KernelPlan dw3x3s2() {
  // Column 0 (taps 0, 3, 6) goes onto the bias, the six taps of columns 1 and 2 onto a sum from
  // zero.
  const SumPlan body = PlanBuilder(2).taps(0, 0, 9, [](int t) { return t % 3 == 0 ? 0 : 1; }).tree({0, 1, P});
  return uniform({.kh = 3, .kw = 3, .sh = 2, .sw = 2}, body, laneTail(3, 3, {1, 3, P, 0, 2, P, P}));
}

// The per-pixel form of the 5x5 kernels: columns 0 to 3 in the lanes, column 4 of rows 0 to 3 in
// one more product per lane, the corner tap on the running value.
constexpr SumPlan tail5x5() {
  PlanBuilder b(5);
  for (int s = 0; s < 4; ++s) b.startAt(s, SumStart::kZero);
  b.startAt(4, SumStart::kRunning);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 4; ++x) b.product(x, 0, y * 5 + x);
  // Lane y takes tap 5y + 4, that is 4, 9, 14 and 19, so each lane ends with six products and tap
  // 24 alone is left for the bias.
  for (int y = 0; y < 4; ++y) b.product(y, 0, y * 5 + 4);
  b.product(4, 0, 24);
  return b.tree({4, 0, 1, P, 2, 3, P, P, P});
}

constexpr KernelPlan dw5x5s1() {
  KernelPlan k{.g = {.kh = 5, .kw = 5}, .pairRows = true};
  const SumPlan pair = alternating(25, 2);
  const SumPlan single =
      PlanBuilder(4).taps(0, 0, 25, [](int t) { return t % 4; }).tree({0, 1, P, 2, 3, P, P});
  const SumPlan tail = tail5x5();
  k.blocked[1] = {{pair, pair, single}, {tail, tail, tail}};
  return k;
}

constexpr KernelPlan dw5x5s2() {
  const SumPlan body = PlanBuilder(4).taps(0, 0, 25, [](int t) { return t % 4; }).tree({0, 1, P, 2, 3, P, P});
  return uniform({.kh = 5, .kw = 5, .sh = 2, .sw = 2}, body, tail5x5s2());
}

constexpr KernelPlan dw7x6s1() {
  PlanBuilder body(1);
  for (int y = 0; y < 7; ++y)
    for (int x : {0, 4, 1, 2, 3, 5}) body.product(0, 0, y * 6 + x);
  // Columns 4 and 5 of the seven rows, 6y + 4 and 6y + 5. The lanes cover the other 28 of the 42
  // taps, so a change of filter size must change this list too.
  constexpr int kRest[] = {4, 5, 10, 11, 16, 17, 22, 23, 28, 29, 34, 35, 40, 41};
  return uniform({.kh = 7, .kw = 6}, body.chain(),
                 thenProducts(laneTail(7, 6, 4, kLanes4ThenRunning), kRest));
}

constexpr KernelPlan dw7x7s1() {
  KernelPlan k =
      uniform({.kh = 7, .kw = 7},
              PlanBuilder(4).taps(0, 0, 49, [](int t) { return t % 4; }).tree({0, 1, 2, P, 3, P, P}),
              rasterChain(49));
  k.prefill = true;
  return k;
}

constexpr KernelPlan dw7x7s2() {
  // The order of these calls is the order of summing: the first filter row from zero, then the
  // bias, then the other 42 taps in raster order.
  PlanBuilder tail(1);
  tail.startAt(0, SumStart::kZero).taps(0, 0, 7, [](int) { return 0; }).running(0).taps(0, 7, 49, [](int) {
    return 0;
  });
  KernelPlan k =
      uniform({.kh = 7, .kw = 7, .sh = 2, .sw = 2},
              PlanBuilder(3).taps(0, 0, 49, [](int t) { return t % 3; }).tree({0, 1, 2, P, P}), tail.chain());
  k.prefill = true;
  return k;
}

constexpr KernelPlan kDw2x2s1 = dw2x2s1();
constexpr KernelPlan kDw3x3s1 = dw3x3s1();
constexpr KernelPlan kDw3x3d2 = dw3x3dilated(2);
constexpr KernelPlan kDw3x3d4 = dw3x3dilated(4);
constexpr KernelPlan kDw3x3s2 = dw3x3s2();
constexpr KernelPlan kDw5x5s1 = dw5x5s1();
constexpr KernelPlan kDw5x5s2 = dw5x5s2();
constexpr KernelPlan kDw7x6s1 = dw7x6s1();
constexpr KernelPlan kDw7x7s1 = dw7x7s1();
constexpr KernelPlan kDw7x7s2 = dw7x7s2();

// The plan is a reference template argument, which needs an object with static storage; hence the
// named constants above. Taking the geometry from the same plan keeps a table row from disagreeing
// with its kernel.
template <const KernelPlan& K>
constexpr ConvKernelChoice depthwise(const char* name) {
  return {K.g, depthwiseConv<K>, name};
}

constexpr ConvKernelChoice kDepthwise[] = {
    depthwise<kDw2x2s1>("ConvDW_K2x2S1"),   depthwise<kDw3x3s1>("ConvDW_K3x3S1"),
    depthwise<kDw3x3d2>("ConvDW_K3x3S1D2"), depthwise<kDw3x3d4>("ConvDW_K3x3S1D4"),
    depthwise<kDw3x3s2>("ConvDW_K3x3S2"),   depthwise<kDw5x5s1>("ConvDW_K5x5S1"),
    depthwise<kDw5x5s2>("ConvDW_K5x5S2"),   depthwise<kDw7x6s1>("ConvDW_K7x6S1"),
    depthwise<kDw7x7s1>("ConvDW_K7x7S1"),   depthwise<kDw7x7s2>("ConvDW_K7x7S2"),
};

}  // namespace

ConvKernelTable floatDepthwiseKernels() { return {kDepthwise, static_cast<int32_t>(std::size(kDepthwise))}; }

}  // namespace vorta::ovra
