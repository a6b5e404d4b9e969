#pragma once

// The data-parallel loops of a core. Each core has one pool instance, built at library load with
// CPUs - 1 workers and its own nesting gate: while one loop of a core runs on its pool, any other loop
// of that core (nested in a body, or on another thread) runs whole on its caller. Chunks are guided:
// each claim takes the remaining length divided by min(2 x threads, 32).

#include <functional>

#include "image/hx/core.h"
#include "runtime/base/parallel_loop.h"
#include "runtime/base/thread_pool.h"

namespace vorta::hx {

using Range = vorta::Range;
using ParallelFor = vorta::ParallelLoopBody;
using ParallelTask = vorta::ParallelTask;
using Task2For = vorta::Task2For;

using ParallelLoopBodyLambdaWrapper = vorta::ParallelLoopBodyLambdaWrapper;

/// Runs body over range on Core's pool. nstripes only chooses: 0 and 1 run on the caller, negative
/// means getNumThreads(), 2 and more allow the pool.
template <class Core>
void parallelFor(const Range& range, const ParallelFor& body, int nstripes) {
  Core::pool().parallelFor(range, body, nstripes);
}

/// The same over a std::function; nstripes is truncated toward zero (0.5 runs on the caller).
template <class Core>
void parallelFor(const Range& range, std::function<void(const Range&)> body, double nstripes) {
  const ParallelLoopBodyLambdaWrapper wrapper(std::move(body));
  Core::pool().parallelFor(range, wrapper, static_cast<int>(nstripes));
}

/// Lets up to nthreads threads (negative: getNumThreads()) pull the items of one task.
template <class Core>
void runTask(const Range& items, const ParallelTask& task, int nthreads) {
  Core::pool().runTask(items, task, nthreads);
}

/// Threads of a loop of Core: its pool's workers and the caller.
template <class Core>
int numThreads() {
  return Core::pool().threadCount();
}

inline void parallel_for_(const Range& range, const ParallelFor& body, int nstripes = -1) {
  parallelFor<HxCore>(range, body, nstripes);
}
inline void parallel_for_(const Range& range, std::function<void(const Range&)> body,
                          double nstripes = -1.0) {
  parallelFor<HxCore>(range, std::move(body), nstripes);
}
inline void runTask(const Range& items, const ParallelTask& task, int nthreads) {
  runTask<HxCore>(items, task, nthreads);
}
inline int getNumThreads() { return numThreads<HxCore>(); }

/// The number of CPUs the system can have, at least 1.
int possibleCpuCount();

}  // namespace vorta::hx

namespace vorta::plev {

using hx::ParallelFor;
using hx::ParallelLoopBodyLambdaWrapper;
using hx::ParallelTask;
using hx::possibleCpuCount;
using hx::Range;
using hx::Task2For;

inline void parallel_for_(const Range& range, const ParallelFor& body, int nstripes = -1) {
  hx::parallelFor<hx::PlevCore>(range, body, nstripes);
}
inline void parallel_for_(const Range& range, std::function<void(const Range&)> body,
                          double nstripes = -1.0) {
  hx::parallelFor<hx::PlevCore>(range, std::move(body), nstripes);
}
inline void runTask(const Range& items, const ParallelTask& task, int nthreads) {
  hx::runTask<hx::PlevCore>(items, task, nthreads);
}
inline int getNumThreads() { return hx::numThreads<hx::PlevCore>(); }

}  // namespace vorta::plev
