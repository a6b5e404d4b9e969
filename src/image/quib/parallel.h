#pragma once

// The parallel loop of the Quib library: one process-wide pool, created on the first loop. Loops never
// nest: a loop started while another runs anywhere in the process runs on its caller's thread. A body
// that throws stops the loop's further claims, and the first exception is rethrown on the caller.

#include <cstdint>
#include <string_view>

namespace vorta::qb {

using LoopBody = void (*)(int32_t index, void* arg);

/// Calls body(i, arg) once for every i in [begin, end).
void parallel_for(int32_t begin, int32_t end, LoopBody body, void* arg);

/// 1 while a loop runs on the pool, else getNumThreads().
int getNumThreadsForLoop();
int getNumThreads();
/// Sets the calling thread's count: negative takes the default, 0 and 1 run loops inline.
void setNumThreads(int n);
/// QUIB_NUM_THREADS when it starts with a number (at least 1), else half the processors (at least 1).
int defaultNumThreads();
int getNumberOfCPUs();

/// The default count from the text of QUIB_NUM_THREADS (null when unset) and a processor count.
int defaultThreadsFrom(const char* env, int cpus);

/// Changes the pool's threads (workers + the caller); refused with error 29 while a loop runs.
void setNumOfThreads(int n);

/// Stripe i of k over [begin, begin + len).
struct Stripe {
  int32_t begin;
  int32_t end;
};
Stripe stripeOf(int32_t begin, int32_t len, int i, int k);

/// The number of row stripes for a rows x cols destination with n threads available.
int rowStripeCount(int rows, int cols, int n);

/// Runs rowBody over [0, rows) cut by the stripe rule.
template <typename RowBody>
void forRowStripes(int rows, int cols, const RowBody& rowBody) {
  const int n = getNumThreadsForLoop();
  const int k = n < 2 ? 1 : rowStripeCount(rows, cols, n);
  if (k < 2) {
    rowBody(0, rows);
    return;
  }
  struct Job {
    const RowBody* body;
    int rows;
    int k;
  } job{&rowBody, rows, k};
  parallel_for(
      0, k,
      [](int32_t i, void* arg) {
        const Job& j = *static_cast<const Job*>(arg);
        const Stripe s = stripeOf(0, j.rows, i, j.k);
        (*j.body)(s.begin, s.end);
      },
      &job);
}

}  // namespace vorta::qb
