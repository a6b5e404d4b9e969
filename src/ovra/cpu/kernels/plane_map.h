#pragma once

#include <cstdint>

// The element-wise map shared by the activation operators: a run of elements goes through the body
// formula in whole groups of four and through the tail formula for the last 0-3. Which formula an
// element gets depends only on its position in the run, never on the vector width of the machine.

namespace vorta::ovra {

/// Elements per group of the body formula.
inline constexpr uint32_t kBodyGroup = 4;

/// out[i] = body(in[i]) for the whole groups of four of `count`, tail(in[i]) for the rest. `in` and
/// `out` may be the same buffer.
template <class In, class Out, class Body, class Tail>
void mapRun(const In* in, Out* out, uint64_t count, Body body, Tail tail) {
  const uint64_t whole = count - count % kBodyGroup;
  for (uint64_t i = 0; i < whole; ++i) out[i] = body(in[i]);
  for (uint64_t i = whole; i < count; ++i) out[i] = tail(in[i]);
}

/// Where the runs of a tensor pair lie: `runs` runs per batch item, run r of item b at
/// b x inItem + r x inStride (and likewise in the output), each `count` elements long.
struct RunLayout {
  uint64_t batches;
  uint64_t runs;
  uint64_t count;
  uint64_t inItem, outItem;
  uint64_t inStride, outStride;
};

/// mapRun over every run of `layout`; `run` gives the formulas of run r (its channel) as a pair
/// {body, tail}.
template <class In, class Out, class Formulas>
void mapRuns(const In* in, Out* out, const RunLayout& layout, Formulas formulas) {
  for (uint64_t b = 0; b < layout.batches; ++b) {
    for (uint64_t r = 0; r < layout.runs; ++r) {
      const auto f = formulas(r);
      mapRun(in + b * layout.inItem + r * layout.inStride, out + b * layout.outItem + r * layout.outStride,
             layout.count, f.first, f.second);
    }
  }
}

}  // namespace vorta::ovra
