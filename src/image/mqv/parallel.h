#pragma once

// The data-parallel loop of the image core and the engine's stages: mqv::parallel_for cuts a range of
// rows into chunks that the caller and the image core's pool claim one after another. One loop at a
// time runs on the pool, process-wide; any other loop meanwhile (nested in a body, or from another
// thread) runs serially on its caller.

#include <cstddef>
#include <functional>

#include "image/mqv/mat.h"
#include "runtime/base/thread_pool.h"

namespace vorta::mqv {

using ParallelLoopBody = vorta::ParallelLoopBody;

using ParallelLoopBodyLambdaWrapper = vorta::ParallelLoopBodyLambdaWrapper;

/// Runs body over range and returns when every index is done. nstripes only chooses: negative means
/// getNumThreads(); below 2 indices, or nstripes 0 or 1, or min(nstripes, length) not above 1 runs
/// on the caller. The pool's chunking is its own.
void parallel_for(const Range& range, const ParallelLoopBody& body, double nstripes = -1.0);
void parallel_for(const Range& range, std::function<void(const Range&)> body, double nstripes = -1.0);

/// Copies `rows` rows of `row_bytes` bytes each in stripes on the pool. A frame-size copy into fresh
/// pages spends most of its time in their faults, which the stripes share out over the workers.
void copy_rows(const void* src, size_t src_step, void* dst, size_t dst_step, int rows, size_t row_bytes);

/// Threads of a loop: the pool's workers and the caller. Builds the pool.
int getNumThreads();

/// The number of CPUs the system can have (at least 1).
int getCPUCount();

/// The image core's pool: built on first use with getCPUCount() - 1 workers, stopped at exit.
class ThreadPool : public vorta::ThreadPool {
 public:
  static ThreadPool& instance();

 private:
  ThreadPool();
};

}  // namespace vorta::mqv
