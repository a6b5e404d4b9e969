#pragma once

#include <cstdint>

namespace vorta::ovra {

// The order in which one output value adds up its products. Every output of a kernel follows its plan
// whatever the vector width, so that the bits do not depend on the processor. A plan keeps a few
// partial sums, each starting from zero or from the running value (the bias of a depthwise kernel,
// the stored output of a kernel that accumulates in its output), feeds them products in a fixed order
// and finally adds them up along a fixed tree.

inline constexpr int kMaxPlanSums = 6;
inline constexpr int kMaxPlanSteps = 104;

enum class SumStart : uint8_t { kZero, kRunning };

/// One step: sum += weight(channel, tap) x input(channel, tap), or sum += the running value when
/// `running` is set. The first product into a sum that starts from zero is a plain product.
struct PlanStep {
  uint8_t sum;
  uint8_t channel;
  uint8_t tap;
  bool first;
  bool running;
};

/// One addition of the final tree: sums[into] += sums[from].
struct PlanAdd {
  uint8_t into;
  uint8_t from;
};

struct SumPlan {
  uint8_t sums = 1;
  SumStart start[kMaxPlanSums] = {SumStart::kRunning};
  uint8_t steps = 0;
  uint8_t beforeTree = 0;  ///< Steps from this one on are taken after the tree, on its result.
  PlanStep step[kMaxPlanSteps] = {};
  uint8_t adds = 0;
  PlanAdd add[kMaxPlanSums] = {};
  uint8_t result = 0;
};

/// Postfix form of the final tree: a number pushes that sum, kPlus adds the two on top.
inline constexpr int8_t kPlus = -1;

class PlanBuilder {
 public:
  /// Sum 0 starts from the running value and the others from zero, unless `starts` says otherwise.
  constexpr explicit PlanBuilder(int sums) {
    plan_.sums = static_cast<uint8_t>(sums);
    for (int s = 0; s < sums; ++s) plan_.start[s] = s == 0 ? SumStart::kRunning : SumStart::kZero;
  }
  constexpr PlanBuilder& startAt(int sum, SumStart start) {
    plan_.start[sum] = start;
    return *this;
  }
  constexpr PlanBuilder& product(int sum, int channel, int tap) {
    bool first = plan_.start[sum] == SumStart::kZero;
    for (int i = 0; i < plan_.steps; ++i) first = first && plan_.step[i].sum != sum;
    plan_.step[plan_.steps++] = {static_cast<uint8_t>(sum), static_cast<uint8_t>(channel),
                                 static_cast<uint8_t>(tap), first, false};
    return *this;
  }
  constexpr PlanBuilder& running(int sum) {
    plan_.step[plan_.steps++] = {static_cast<uint8_t>(sum), 0, 0, false, true};
    return *this;
  }
  /// Products of taps [from, to) of `channel` in raster order, sum chosen by `pick(tap)`.
  template <class Pick>
  constexpr PlanBuilder& taps(int channel, int from, int to, Pick pick) {
    for (int t = from; t < to; ++t) product(pick(t), channel, t);
    return *this;
  }
  template <int N>
  constexpr SumPlan tree(const int8_t (&postfix)[N]) {
    uint8_t stack[kMaxPlanSums] = {};
    int depth = 0;
    for (int i = 0; i < N; ++i) {
      if (postfix[i] == kPlus) {
        const uint8_t from = stack[--depth];
        plan_.add[plan_.adds++] = {stack[depth - 1], from};
      } else {
        stack[depth++] = static_cast<uint8_t>(postfix[i]);
      }
    }
    plan_.result = stack[0];
    plan_.beforeTree = plan_.steps;
    return plan_;
  }
  /// Adds the sums left to right.
  constexpr SumPlan chain() {
    for (int s = 1; s < plan_.sums; ++s) plan_.add[plan_.adds++] = {0, static_cast<uint8_t>(s)};
    plan_.result = 0;
    plan_.beforeTree = plan_.steps;
    return plan_;
  }

 private:
  SumPlan plan_;
};

/// Products of `taps` (channel 0) added one by one to the result of the tree.
template <int N>
constexpr SumPlan thenProducts(SumPlan p, const int (&taps)[N]) {
  for (int i = 0; i < N; ++i) p.step[p.steps++] = {p.result, 0, static_cast<uint8_t>(taps[i]), false, false};
  return p;
}

/// The running value added to the result of the tree.
constexpr SumPlan thenRunning(SumPlan p) {
  p.step[p.steps++] = {p.result, 0, 0, false, true};
  return p;
}

/// One chain from the running value through `taps` products per channel, channel after channel.
constexpr SumPlan rasterChain(int taps, int channels = 1) {
  PlanBuilder b(1);
  for (int c = 0; c < channels; ++c) b.taps(c, 0, taps, [](int) { return 0; });
  return b.chain();
}

/// A separate product sum s over all channels, then running + s: the per-pixel form of the kernels
/// that accumulate in their output.
constexpr SumPlan addedToStored(int taps, int channels = 1) {
  PlanBuilder b(2);
  for (int c = 0; c < channels; ++c) b.taps(c, 0, taps, [](int) { return 1; });
  return b.chain();
}

/// Taps spread over `sums` partial sums in turn, added left to right.
constexpr SumPlan alternating(int taps, int sums) {
  PlanBuilder b(sums);
  b.taps(0, 0, taps, [sums](int t) { return t % sums; });
  return b.chain();
}

/// The per-pixel form that multiplies a filter row by neighbouring inputs lane by lane: column k <
/// `lanes` of every row (rows `kw` taps apart) goes to lane k (sum k), rows in order; sum `lanes`
/// holds the running value. `postfix` adds the lanes and the running value.
template <int N>
constexpr SumPlan laneTail(int kh, int kw, int lanes, const int8_t (&postfix)[N]) {
  PlanBuilder b(lanes + 1);
  for (int x = 0; x < lanes; ++x) b.startAt(x, SumStart::kZero);
  b.startAt(lanes, SumStart::kRunning);
  for (int y = 0; y < kh; ++y)
    for (int x = 0; x < lanes; ++x) b.product(x, 0, y * kw + x);
  return b.tree(postfix);
}

/// `laneTail` with a lane for every column.
template <int N>
constexpr SumPlan laneTail(int kh, int kw, const int8_t (&postfix)[N]) {
  return laneTail(kh, kw, kw, postfix);
}

}  // namespace vorta::ovra
