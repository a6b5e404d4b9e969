// The named float convolution kernels that sum over input channels, the orders in which their
// outputs add up, and the choice between the two tables.

#include <iterator>

#include "ovra/cpu/kernels/conv_plans_common.h"

namespace vorta::ovra {
namespace {

using namespace conv_plans;

// The running value of these kernels is the stored output.

constexpr KernelPlan pointwise(int stride) {
  KernelPlan k{.g = {.sh = stride, .sw = stride},
               .colStep = stride == 1 ? 8 : 4,
               .inGroup = 4,
               .outBlock = 4,
               .flat = stride == 1};
  // With v the stored output, chain4 gives (((v + a) + b) + c) + d over four input channels, while
  // addedToStored(1, 4) sums the four products apart and then adds v. The two can round
  // differently.
  const SumPlan chain1 = rasterChain(1);
  const SumPlan chain4 = rasterChain(1, 4);
  // Slot 0 holds the plans that read four input channels at once, slot 1 those for a single
  // channel; inGroup must agree with the channel count in slot 0.
  k.blocked[0] = same(chain4, addedToStored(1, 4));
  k.blocked[1] = k.lone[1] = same(chain1, chain1);
  k.lone[0] = same(chain4, stride == 1 ? chain4 : addedToStored(1, 4));
  return k;
}

constexpr KernelPlan row1x5() {
  PlanBuilder body(1);
  // The outer taps 0 and 4 come first, then the inner three, all on the stored value. The tail
  // instead sums its five products apart before adding that value.
  for (int t : {0, 4, 1, 2, 3}) body.product(0, 0, t);
  return uniform({.kw = 5}, body.chain(), addedToStored(5));
}

constexpr KernelPlan row1x7() {
  // Fields not named in the braces keep ConvGeometry's default of 1, so this is a 1 x 7 filter
  // with stride and dilation 1, and seven taps.
  KernelPlan k = plainAccumulating({.kw = 7});
  k.colStep = 8;
  return k;
}

// Two input channels per pass: row 0 of both on a sum from zero, row 1 on the stored value.
constexpr KernelPlan conv2x2s1() {
  KernelPlan k{.g = {.kh = 2, .kw = 2}, .inGroup = 2};
  PlanBuilder pair(2);
  pair.startAt(0, SumStart::kZero).startAt(1, SumStart::kRunning);
  // Taps run outside channels, so sum 0 takes tap 0 of both channels, then tap 1 of both; taps 2
  // and 3 follow in the same way on the stored value in sum 1.
  for (int t = 0; t < 4; ++t)
    for (int c = 0; c < 2; ++c) pair.product(t / 2 == 0 ? 0 : 1, c, t);
  PlanBuilder pairTail(5);
  for (int s = 0; s < 4; ++s) pairTail.startAt(s, SumStart::kZero);
  pairTail.startAt(4, SumStart::kRunning);
  // Here channels run outside taps: lane t holds tap t of channel 0 plus tap t of channel 1, and
  // sum 4 keeps the stored value without a product until the postfix adds it to the lanes.
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < 4; ++t) pairTail.product(t, c, t);
  // The one-channel plan keeps the split of the pair: row 0 from zero, row 1 on the stored value.
  const SumPlan single = PlanBuilder(2)
                             .startAt(0, SumStart::kZero)
                             .startAt(1, SumStart::kRunning)
                             .taps(0, 0, 4, [](int t) { return t < 2 ? 0 : 1; })
                             .tree({0, 1, P});
  PlanBuilder singleTail(5);
  for (int s = 0; s < 4; ++s) singleTail.startAt(s, SumStart::kZero).product(s, 0, s);
  singleTail.startAt(4, SumStart::kRunning);
  k.blocked[0] = k.lone[0] = same(pair.tree({0, 1, P}), pairTail.tree(kLanes4ThenRunning));
  k.blocked[1] = k.lone[1] = same(single, singleTail.tree(kLanes4ThenRunning));
  return k;
}

constexpr KernelPlan conv2x2s2() {
  KernelPlan k{.g = {.kh = 2, .kw = 2, .sh = 2, .sw = 2}, .inGroup = 2};
  PlanBuilder pair(1);
  // All in one sum: channel 0's four products from zero, then the stored value, then channel 1's
  // four products. Moving the running call would move the point where the stored value joins.
  pair.startAt(0, SumStart::kZero).taps(0, 0, 4, [](int) { return 0; }).running(0).taps(1, 0, 4, [](int) {
    return 0;
  });
  PlanBuilder pairTail(2);
  // All eight products go to sum 1, which starts from zero, so the stored value in sum 0 meets
  // them only in the final addition.
  pairTail.taps(0, 0, 4, [](int) { return 1; }).taps(1, 0, 4, [](int) { return 1; });
  k.blocked[0] = k.lone[0] = same(pair.chain(), pairTail.chain());
  k.blocked[1] = k.lone[1] = same(rasterChain(4), addedToStored(4));
  return k;
}

constexpr KernelPlan conv3x3s1() {
  // Sum 3 holds the stored value, and the postfix reads s3 + ((s0 + s1) + s2), with one lane per
  // filter column.
  return uniform({.kh = 3, .kw = 3}, rasterChain(9), laneTail(3, 3, {3, 0, 1, P, 2, P, P}));
}

// One partial sum per filter column, the first on the stored value.
constexpr KernelPlan conv3x3dilated(int d) {
  return uniform({.kh = 3, .kw = 3, .dh = d, .dw = d},
                 PlanBuilder(3).taps(0, 0, 9, [](int t) { return t % 3; }).chain(), addedToStored(9));
}

constexpr KernelPlan conv3x3s2() {
  KernelPlan k{.g = {.kh = 3, .kw = 3, .sh = 2, .sw = 2}, .outBlock = 2};
  // Unlike the stride-1 tail, this postfix feeds the lanes one by one onto the stored value: ((s3
  // + s0) + s1) + s2.
  const SumPlan tail = laneTail(3, 3, {3, 0, P, 1, P, 2, P});
  // Blocked output channels use two sums, column 0 on the stored value and columns 1 and 2
  // together from zero. The lone plans below give each column a sum of its own.
  k.blocked[0] = k.blocked[1] =
      same(PlanBuilder(2).taps(0, 0, 9, [](int t) { return t % 3 == 0 ? 0 : 1; }).chain(), tail);
  k.lone[0] = k.lone[1] = same(PlanBuilder(3).taps(0, 0, 9, [](int t) { return t % 3; }).chain(), tail);
  return k;
}

constexpr KernelPlan conv4x4s2() {
  KernelPlan k{.g = {.kh = 4, .kw = 4, .sh = 2, .sw = 2}, .outBlock = 2, .pairRows = true};
  const SumPlan tail = laneTail(4, 4, kLanes4ThenRunning);
  k.blocked[0] = k.blocked[1] = same(rasterChain(16), tail);
  // One sum per filter row: t / 4 is the row, so taps 0 to 3 go onto the stored value and taps 4
  // to 7 onto sum 1.
  const SumPlan four = PlanBuilder(4).taps(0, 0, 16, [](int t) { return t / 4; }).chain();
  // Two sums with the filter rows alternating: t / 4 % 2 puts rows 0 and 2 on the stored value,
  // rows 1 and 3 on the sum from zero.
  const SumPlan two = PlanBuilder(2).taps(0, 0, 16, [](int t) { return t / 4 % 2; }).chain();
  // The second row of a pair takes the two-sum order; the first row and an unpaired last row take
  // the four-sum one.
  k.lone[0] = k.lone[1] = {{four, two, four}, {tail, tail, tail}};
  return k;
}

constexpr KernelPlan conv4x4s4() {
  return uniform({.kh = 4, .kw = 4, .sh = 4, .sw = 4}, rasterChain(16), laneTail(4, 4, kLanes4ThenRunning));
}

constexpr KernelPlan conv5x5s1() {
  KernelPlan k{.g = {.kh = 5, .kw = 5}, .pairRows = true};
  const SumPlan pair = alternating(25, 2);
  // Column 4 shares sum 0 with column 0 and the stored value, so that sum takes ten products and
  // the other three take five each.
  const SumPlan single =
      PlanBuilder(4).taps(0, 0, 25, [](int t) { return t % 5 == 4 ? 0 : t % 5; }).tree({0, 1, P, 2, 3, P, P});
  PlanBuilder tail(4);
  for (int s = 0; s < 4; ++s) tail.startAt(s, SumStart::kZero);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 4; ++x) tail.product(x, 0, y * 5 + x);
  for (int y = 0; y < 4; ++y) tail.product(y, 0, y * 5 + 4);
  // Read from the inside out: the four lanes are added pairwise, tap 24 is added to that, and the
  // stored value comes last. The depthwise 5 x 5 tail differs, since there tap 24 goes onto the
  // running value before the lanes are added.
  const SumPlan t = thenRunning(thenProducts(tail.tree({0, 1, P, 2, 3, P, P}), {24}));
  k.blocked[0] = k.blocked[1] = k.lone[0] = k.lone[1] = {{pair, pair, single}, {t, t, t}};
  return k;
}

constexpr KernelPlan conv5x5s2() {
  const SumPlan body =
      PlanBuilder(4).taps(0, 0, 25, [](int t) { return t % 5 == 4 ? 0 : t % 5; }).tree({0, 1, P, 2, 3, P, P});
  return uniform({.kh = 5, .kw = 5, .sh = 2, .sw = 2}, body, tail5x5s2());
}

constexpr KernelPlan conv5x5s3() {
  // Six sums: four lanes for columns 0 to 3, sum 4 for column 4, and sum 5 for the stored value.
  // The postfix gives (s5 + ((s0 + s1) + (s2 + s3))) + s4, so column 4 joins last.
  PlanBuilder tail(6);
  for (int s = 0; s < 5; ++s) tail.startAt(s, SumStart::kZero);
  tail.startAt(5, SumStart::kRunning);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 4; ++x) tail.product(x, 0, y * 5 + x);
  for (int y = 0; y < 5; ++y) tail.product(4, 0, y * 5 + 4);
  return uniform({.kh = 5, .kw = 5, .sh = 3, .sw = 3}, rasterChain(25),
                 tail.tree({5, 0, 1, P, 2, 3, P, P, P, 4, P}));
}

// One-column signals: four taps in the lanes, the fifth added after them, then the stored value.
constexpr KernelPlan column5x1dilated(int d) {
  PlanBuilder b(4);
  for (int s = 0; s < 4; ++s) b.startAt(s, SumStart::kZero).product(s, 0, s);
  const SumPlan p = thenRunning(thenProducts(b.tree({0, 1, P, 2, 3, P, P}), {4}));
  // Body and tail share one plan, so an output value does not depend on which of them computes it.
  KernelPlan k = uniform({.kh = 5, .kw = 1, .dh = d}, p, p);
  k.flat = true;
  return k;
}

// Partial sums fed in turn along a visiting order of each kernel row's columns: sum 0 holds the stored
// value, the others start from zero; `postfix` adds them.
template <int N, int V>
constexpr SumPlan visiting(int kh, int kw, const int (&columns)[V], int sums, const int8_t (&postfix)[N]) {
  PlanBuilder b(sums);
  // The counter runs on across filter rows. With seven columns and four sums, row 0 feeds sums 0,
  // 1, 2, 3, 0, 1, 2 and row 1 begins at sum 3; resetting it per row would change the rounding.
  int v = 0;
  for (int y = 0; y < kh; ++y)
    for (const int x : columns) b.product(v++ % sums, 0, y * kw + x);
  return b.tree(postfix);
}

// A sum from zero over the first `first` taps added to the stored value, then the other taps onto it.
template <int Taps>
constexpr SumPlan freshHead(int first) {
  PlanBuilder b(2);
  b.taps(0, 0, first, [](int) { return 1; });
  SumPlan p = b.chain();
  // These steps are appended after chain() has laid down the final addition, so they land on
  // p.result, which by then includes the stored value. The plans are built at compile time, so a
  // write past the end of the step array would not compile.
  for (int t = first; t < Taps; ++t) p.step[p.steps++] = {p.result, 0, static_cast<uint8_t>(t), false, false};
  return p;
}

constexpr int kRaster7[] = {0, 1, 2, 3, 4, 5, 6};

constexpr KernelPlan conv7x7s1() {
  constexpr int kOrder[] = {0, 4, 1, 5, 2, 6, 3};
  // The postfix gives s0 + ((s1 + s2) + s3), where s0 carries the stored value.
  return uniform({.kh = 7, .kw = 7}, visiting(7, 7, kOrder, 4, {0, 1, 2, P, 3, P, P}), rasterChain(49));
}

constexpr KernelPlan conv7x7s2() {
  // The tail sums the first filter row's seven products apart, adds them to the stored value, then
  // chains the other 42 taps onto it.
  return uniform({.kh = 7, .kw = 7, .sh = 2, .sw = 2}, visiting(7, 7, kRaster7, 3, {0, 1, 2, P, P}),
                 freshHead<49>(7));
}

// Blocks of four output rows take one order, the rows left over another.
constexpr KernelPlan conv9x9s1() {
  // Both orders must remain permutations of columns 0 to 8. With a single sum they are applied
  // within each filter row, so row 1 of the block order starts with taps 9, 17 and 13.
  constexpr int kBlockOrder[] = {0, 8, 4, 1, 5, 2, 6, 3, 7};
  constexpr int kSingleOrder[] = {0, 4, 1, 2, 3, 8, 5, 6, 7};
  KernelPlan k{.g = {.kh = 9, .kw = 9}, .quadRows = true};
  for (RowPlans& r : k.blocked) {
    r.body[0] = r.body[1] = visiting(9, 9, kBlockOrder, 1, {0});
    r.tail[0] = r.tail[1] = addedToStored(81);
    r.body[2] = visiting(9, 9, kSingleOrder, 1, {0});
    r.tail[2] = freshHead<81>(3);
  }
  // The copy must follow the loop, which fills only the blocked slots.
  k.lone[0] = k.lone[1] = k.blocked[0];
  return k;
}

// ---- The tables.

constexpr KernelPlan k1x1s1 = pointwise(1);
constexpr KernelPlan k1x1s2 = pointwise(2);
constexpr KernelPlan k1x3s1 = plainAccumulating({.kw = 3});
constexpr KernelPlan k1x5s1 = row1x5();
constexpr KernelPlan k1x7s1 = row1x7();
constexpr KernelPlan k2x2s1 = conv2x2s1();
constexpr KernelPlan k2x2s2 = conv2x2s2();
constexpr KernelPlan k3x1s1 = plainAccumulating({.kh = 3});
constexpr KernelPlan k3x3s1 = conv3x3s1();
constexpr KernelPlan k3x3d2 = conv3x3dilated(2);
constexpr KernelPlan k3x3d4 = conv3x3dilated(4);
constexpr KernelPlan k3x3d8 = conv3x3dilated(8);
constexpr KernelPlan k3x3d16 = conv3x3dilated(16);
constexpr KernelPlan k3x3s2 = conv3x3s2();
constexpr KernelPlan k4x4s2 = conv4x4s2();
constexpr KernelPlan k4x4s4 = conv4x4s4();
// The 5x1 kernel sets only the outH x outW values of each plane to the bias.
constexpr KernelPlan k5x1s1 = [] {
  KernelPlan k = plainAccumulating({.kh = 5});
  k.slack = false;
  return k;
}();
constexpr KernelPlan k5x1d2 = column5x1dilated(2);
constexpr KernelPlan k5x1d4 = column5x1dilated(4);
constexpr KernelPlan k5x1d6 = column5x1dilated(6);
constexpr KernelPlan k5x5s1 = conv5x5s1();
constexpr KernelPlan k5x5s2 = conv5x5s2();
constexpr KernelPlan k5x5s3 = conv5x5s3();
constexpr KernelPlan k7x1s1 = plainAccumulating({.kh = 7});
constexpr KernelPlan k7x7s1 = conv7x7s1();
constexpr KernelPlan k7x7s2 = conv7x7s2();
constexpr KernelPlan k7x7s3 = plainAccumulating({.kh = 7, .kw = 7, .sh = 3, .sw = 3});
constexpr KernelPlan k9x9s1 = conv9x9s1();

template <const KernelPlan& K>
constexpr ConvKernelChoice general(const char* name, bool oneColumn = false) {
  return {K.g, accumulatingConv<K>, name, oneColumn};
}

// The search takes the first row whose geometry matches, so a second row with the same six numbers
// would never be reached.
constexpr ConvKernelChoice kGeneral[] = {
    general<k1x1s1>("mf_ZelN_Conv_K1x1S1_Neon_FL"),
    general<k1x1s2>("mf_ZelN_Conv_K1x1S2_Neon_FL"),
    general<k1x3s1>("mf_ZelN_Conv_K1x3S1_Neon_FL"),
    general<k1x5s1>("mf_ZelN_Conv_K1x5S1_Neon_FL"),
    general<k1x7s1>("mf_ZelN_Conv_K1x7S1_Neon_FL"),
    general<k2x2s1>("mf_ZelN_Conv_K2x2S1_Neon_FL"),
    general<k2x2s2>("mf_ZelN_Conv_K2x2S2_Neon_FL"),
    general<k3x1s1>("mf_ZelN_Conv_K3x1S1_Neon_FL"),
    general<k3x3s1>("mf_ZelN_Conv_K3x3S1_Neon_FL"),
    general<k3x3d2>("mf_ZelN_Conv_K3x3S1D2_Neon_FL"),
    general<k3x3d4>("mf_ZelN_Conv_K3x3S1D4_Neon_FL"),
    general<k3x3d8>("mf_ZelN_Conv_K3x3S1D8_Neon_FL"),
    general<k3x3d16>("mf_ZelN_Conv_K3x3S1D16_Neon_FL"),
    general<k3x3s2>("mf_ZelN_Conv_K3x3S2_Neon_FL"),
    general<k4x4s2>("mf_ZelN_Conv_K4x4S2_Neon_FL"),
    general<k4x4s4>("mf_ZelN_Conv_K4x4S4_Neon_FL"),
    general<k5x1s1>("mf_ZelN_Conv_K5x1S1_Neon_FL"),
    general<k5x1d2>("mf_ZelN_Conv_K5x1S1D2_Neon_FL", true),
    general<k5x1d4>("mf_ZelN_Conv_K5x1S1D4_Neon_FL", true),
    general<k5x1d6>("mf_ZelN_Conv_K5x1S1D6_Neon_FL", true),
    general<k5x5s1>("mf_ZelN_Conv_K5x5S1_Neon_FL"),
    general<k5x5s2>("mf_ZelN_Conv_K5x5S2_Neon_FL"),
    general<k5x5s3>("mf_ZelN_Conv_K5x5S3_Neon_FL"),
    general<k7x1s1>("mf_ZelN_Conv_K7x1S1_Neon_FL"),
    general<k7x7s1>("mf_ZelN_Conv_K7x7S1_Neon_FL"),
    general<k7x7s2>("mf_ZelN_Conv_K7x7S2_Neon_FL"),
    general<k7x7s3>("mf_ZelN_Conv_K7x7S3_Neon_FL"),
    general<k9x9s1>("mf_ZelN_Conv_K9x9S1_Neon_FL"),
};

// Height and width are compared separately, so a 1 x 3 filter does not match the 3 x 1 row.
bool sameGeometry(const ConvGeometry& a, const ConvGeometry& b) {
  return a.kh == b.kh && a.kw == b.kw && a.sh == b.sh && a.sw == b.sw && a.dh == b.dh && a.dw == b.dw;
}

}  // namespace

ConvKernelTable floatGeneralKernels() { return {kGeneral, static_cast<int32_t>(std::size(kGeneral))}; }

ConvChosen chooseFloatConvKernel(const ConvChoiceQuery& q) {
  // All three counts must agree: 8 groups with 8 inputs and 16 outputs go to the general table.
  // One group with one input and one output channel counts as depthwise, so a 1 x 1 filter on it
  // finds no row.
  const bool depthwise = q.groups == q.inC && q.groups == q.outC;
  const ConvKernelTable table = depthwise ? floatDepthwiseKernels() : floatGeneralKernels();
  for (int32_t i = 0; i < table.count; ++i) {
    const ConvKernelChoice& row = table.rows[i];
    if (!sameGeometry(row.geometry, q.geometry)) continue;
    // Giving up at once loses nothing, because no other row has this geometry. The depthwise flag
    // is still reported along with the null kernel.
    if (row.oneColumn && (q.inW != 1 || q.outW != 1)) return {nullptr, depthwise, nullptr};
    return {row.kernel, depthwise, row.name};
  }
  return {nullptr, depthwise, nullptr};
}

}  // namespace vorta::ovra
