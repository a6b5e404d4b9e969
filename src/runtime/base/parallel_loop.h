#pragma once

// The loop bodies and work-item tasks that the thread pools run. The image cores name them in their
// own namespaces (a body over a Range of rows; a task pulling items from a shared counter).

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <utility>

namespace vorta {

/// The half-open index interval [start, end).
struct Range {
  int start = 0;
  int end = 0;

  constexpr Range() = default;
  constexpr Range(int start_, int end_) : start(start_), end(end_) {}
  constexpr int size() const { return end - start; }
  constexpr bool empty() const { return start >= end; }
  friend constexpr bool operator==(const Range&, const Range&) = default;
};

/// A loop body: called with disjoint sub-ranges of the loop, on any thread, possibly at once.
class ParallelLoopBody {
 public:
  virtual ~ParallelLoopBody() = default;
  virtual void operator()(const Range& range) const = 0;
};

/// A loop body over a std::function; an empty function aborts when called.
class ParallelLoopBodyLambdaWrapper final : public ParallelLoopBody {
 public:
  explicit ParallelLoopBodyLambdaWrapper(std::function<void(const Range&)> fn) : fn_(std::move(fn)) {}
  void operator()(const Range& range) const override {
    if (!fn_) std::abort();
    fn_(range);
  }

 private:
  std::function<void(const Range&)> fn_;
};

/// A work-item task: repeatedly takes i = claimItem(next) and processes item i while i < end, so that
/// each item is done once whichever threads run the task together.
class ParallelTask {
 public:
  virtual ~ParallelTask() = default;
  virtual void operator()(int* next, int end) const = 0;
};

/// Takes the next item of a task's shared counter.
inline int claimItem(int* next) { return std::atomic_ref<int>(*next).fetch_add(1); }

/// The chunked claim of tasks whose items are cheap: with c the counter as read, a chunk of
/// max((end - c) / 16, 32) items, so large chunks first and never fewer than 32; `run` gets each
/// claimed [a, b).
template <typename Run>
void claimChunks(int* next, int end, const Run& run) {
  std::atomic_ref<int> counter(*next);
  while (true) {
    const int c = counter.load();
    const int chunk = std::max((end - c) / 16, 32);
    const int s = counter.fetch_add(chunk);
    if (s >= end) return;
    run(s, std::min(end, s + chunk));
    if (s + chunk >= end) return;
  }
}

/// Runs a task as a loop body: every stripe that a thread takes drains the one shared counter, and the
/// stripe's own range is ignored.
class Task2For final : public ParallelLoopBody {
 public:
  Task2For(const Range& items, const ParallelTask& task) : items_(items), next_(items.start), task_(&task) {}
  void operator()(const Range&) const override { (*task_)(&next_, items_.end); }

 private:
  Range items_;
  mutable int next_;
  const ParallelTask* task_;
};

}  // namespace vorta
