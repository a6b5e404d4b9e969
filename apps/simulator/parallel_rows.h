// Splits the rows of an image over a few threads. Every pixel of the simulator is a pure function of
// its position and the seed, so the split never changes a value.
#pragma once

#include <algorithm>
#include <thread>
#include <vector>

namespace vorta::sim {

inline constexpr int kMaxSimulatorThreads = 4;

/// Calls body(first_row, end_row) on disjoint bands that cover [0, rows).
template <typename Body>
void parallelRows(int rows, const Body& body) {
  const int threads =
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxSimulatorThreads);
  const int bands = std::min(threads, std::max(rows / 16, 1));
  if (bands <= 1) {
    body(0, rows);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(bands - 1);
  for (int band = 1; band < bands; ++band)
    workers.emplace_back(
        [&body, rows, bands, band] { body(rows * band / bands, rows * (band + 1) / bands); });
  body(0, rows / bands);
  for (std::thread& worker : workers) worker.join();
}

}  // namespace vorta::sim
