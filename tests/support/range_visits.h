#pragma once

// What a parallel loop did with a range: the chunks it handed out, the threads that ran them and how
// often each index was visited.

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vorta::testing {

template <class Range>
struct RangeVisits {
  std::mutex mutex;
  std::vector<Range> chunks;
  std::set<std::thread::id> threads;
  std::vector<std::atomic<int>> counts;
  explicit RangeVisits(int n) : counts(n) {}

  std::function<void(const Range&)> body() {
    return [this](const Range& r) {
      {
        std::lock_guard lock(mutex);
        chunks.push_back(r);
        threads.insert(std::this_thread::get_id());
      }
      for (int i = r.start; i < r.end; ++i) counts[i].fetch_add(1);
    };
  }
  bool eachOnce() const {
    for (const auto& c : counts) {
      if (c.load() != 1) return false;
    }
    return true;
  }
};

}  // namespace vorta::testing
