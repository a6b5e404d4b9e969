/*
 * Runs row loops either directly on the caller or on the one process-wide pool. parallel_for makes
 * the choice: short ranges and small stripe counts call the body at once, the rest go to dispatch.
 * copy_rows is such a loop, with its stripe count taken from the bytes to move. The pool reports
 * back through poolMessage and poolFail.
 */
#include "image/mqv/parallel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/mqv/error.h"
#include "runtime/base/cpu_count.h"

namespace vorta::mqv {
namespace {

constexpr size_t kCopyStripeBytes = size_t{1} << 20;  // about 256 pages a stripe

void poolMessage(const char* text) { printMessage(0, "%s", text); }

void poolFail(PoolCheck check) {
  // The cases have no break: control that gets past assertFailed runs down to std::abort, so a
  // failed check never returns to the pool.
  switch (check) {
    case PoolCheck::kLoopLength:
      assertFailed("static_cast<int64_t>(range.end) - range.start < 2147483647", "parallel_for", __FILE__,
                   __LINE__);
    case PoolCheck::kThreadCount: assertFailed("1 < nThread", "JobFor", __FILE__, __LINE__);
    case PoolCheck::kRangeHeadroom:
      assertFailed("e64 < 2147483647 - s64 - ns * nThread", "JobFor", __FILE__, __LINE__);
    case PoolCheck::kRangeLength:
      assertFailed("n64 < 2147483647 && s64 + 1 < e64", "JobFor", __FILE__, __LINE__);
    case PoolCheck::kReconfigureIdle:
      assertFailed("!job || job->done.load()", "reconfigure", __FILE__, __LINE__);
  }
  std::abort();
}

}  // namespace

ThreadPool::ThreadPool() : vorta::ThreadPool(getCPUCount(), kFixedChunks, {poolMessage, poolFail}) {}

ThreadPool& ThreadPool::instance() {
  static ThreadPool pool;
  return pool;
}

int getCPUCount() { return possibleCpuCount(); }

int getNumThreads() { return ThreadPool::instance().threadCount(); }

void parallel_for(const Range& range, const ParallelLoopBody& body, double nstripes) {
  // Widened before the subtraction, since the difference of two ints can overflow int.
  const int64_t length = int64_t{range.end} - range.start;
  MQV_Assert(static_cast<int64_t>(range.end) - range.start < 2147483647);
  if (nstripes < 0) nstripes = getNumThreads();
  // An empty range also ends here: the body is called once with it and must cope with having no
  // indices.
  if (length < 2 || nstripes == 0 || nstripes == 1) {
    body(range);
    return;
  }
  nstripes = std::min(nstripes, static_cast<double>(length));
  if (nstripes > 1) {
    ThreadPool::instance().dispatch(range, body);
    return;
  }
  body(range);
}

void parallel_for(const Range& range, std::function<void(const Range&)> body, double nstripes) {
  const ParallelLoopBodyLambdaWrapper wrapper(std::move(body));
  parallel_for(range, wrapper, nstripes);
}

void copy_rows(const void* src, size_t src_step, void* dst, size_t dst_step, int rows, size_t row_bytes) {
  const auto* from = static_cast<const uint8_t*>(src);
  auto* to = static_cast<uint8_t*>(dst);
  // The division below drops the remainder, so under 2 MiB the caller copies alone: 1000 rows of
  // 2000 bytes give 1 stripe, 4000 rows of 3000 bytes give 11.
  parallel_for(
      Range(0, rows),
      [&](const Range& r) {
        for (int y = r.start; y < r.end; ++y)
          std::memcpy(to + static_cast<size_t>(y) * dst_step, from + static_cast<size_t>(y) * src_step,
                      row_bytes);
      },
      static_cast<double>(row_bytes * static_cast<size_t>(std::max(rows, 0)) / kCopyStripeBytes));
}

}  // namespace vorta::mqv
