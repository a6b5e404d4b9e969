/*
 * Shares a range of rows among threads and provides a levelled log and a fatal check. parallelRows
 * joins its threads before it returns, so a body may refer to the caller's locals, but it must
 * tolerate concurrent calls on separate ranges.
 */
#include "stages/fusion/fusion_base.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace vorta::fusion {
namespace {

std::atomic<int> gLogLevel{0};
std::mutex gLogMutex;

// hardware_concurrency may return 0 when the count is unknown.
int poolThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

void parallelRows(int begin, int end, double nstripes, const std::function<void(int, int)>& body) {
  const int length = end - begin;
  if (length <= 0) return;
  if (nstripes < 0) nstripes = poolThreads();
  if (length < 2 || nstripes == 0 || nstripes == 1) {
    body(begin, end);
    return;
  }
  const int threads =
      std::min<int>({poolThreads(), length, static_cast<int>(std::min<double>(nstripes, 64))});
  // Up to four chunks per thread let a quick thread take more work. With 100 rows and 16 chunks
  // the first ranges are 0..6 and 6..12, without gap or overlap.
  const int chunks = std::min(length, threads * 4);
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      const int lo = begin + static_cast<int>(static_cast<int64_t>(length) * c / chunks);
      const int hi = begin + static_cast<int>(static_cast<int64_t>(length) * (c + 1) / chunks);
      body(lo, hi);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

int logLevel() { return gLogLevel.load(std::memory_order_relaxed); }
void setLogLevel(int level) { gLogLevel.store(level, std::memory_order_relaxed); }

void logInfo(int level, const char* format, ...) {
  // Level 0 silences every message, even one logged at level 0.
  if (logLevel() < std::max(level, 1)) return;
  std::lock_guard lock(gLogMutex);
  va_list args;
  va_start(args, format);
  std::fputs("I/QB: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

void failCheck(const char* expr, const char* function, const char* file, int line) {
  std::fprintf(stderr, "E/QB: Assert occurs: %s, at %s:%s:%d: \n", expr, function, file, line);
  std::abort();
}

}  // namespace vorta::fusion
