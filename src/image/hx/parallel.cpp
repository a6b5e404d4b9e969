/*
 * Gives each core its own process-wide thread pool, built on the first call to that core's pool()
 * and reused afterwards. The pool gets two hooks bound to the core, so its messages and failed
 * checks come out through that core's own printing and error routes.
 */
#include "image/hx/parallel.h"

#include <cstdlib>

#include "image/hx/error.h"
#include "runtime/base/cpu_count.h"

namespace vorta::hx {
namespace {

template <class Core>
void poolMessage(const char* text) {
  printWith(Core::kTags, 0, "%s", text);
}

template <class Core>
[[noreturn]] void poolFail(PoolCheck check) {
  switch (check) {
    case PoolCheck::kLoopLength:
      fail<Core>(kStsAssert, "HX_Assert failed: static_cast<int64_t>(range.end) - range.start < INT_MAX");
    case PoolCheck::kThreadCount: fail<Core>(kStsAssert, "HX_Assert failed: 1 < nThread");
    case PoolCheck::kRangeHeadroom:
      fail<Core>(kStsAssert, "HX_Assert failed: e64 < INT_MAX - s64 - ns * nThread");
    case PoolCheck::kRangeLength: fail<Core>(kStsAssert, "HX_Assert failed: n64 < INT_MAX&& s64 + 1 < e64");
    case PoolCheck::kReconfigureIdle: fail<Core>(kStsAssert, "HX_Assert failed: !job || job->done.load()");
  }
  // Covers a check value that matches no case, since a [[noreturn]] function must not run off its
  // end.
  std::abort();
}

template <class Core>
ThreadPool& corePool() {
  // Never destroyed before the loops of other statics' destructors are done with it.
  static ThreadPool pool(possibleCpuCount(), kGuidedChunksHeldGate, {poolMessage<Core>, poolFail<Core>});
  return pool;
}

}  // namespace

int possibleCpuCount() { return vorta::possibleCpuCount(); }

ThreadPool& HxCore::pool() { return corePool<HxCore>(); }
ThreadPool& PlevCore::pool() { return corePool<PlevCore>(); }

}  // namespace vorta::hx
