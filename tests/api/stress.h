#pragma once

// What the stress tests share: a progress callback that counts its calls and can cancel from the k-th
// on, one shot through a camera, how far two pictures lie apart, and the process's threads, descriptors
// and resident memory.

#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "camera.h"

namespace vorta::api {

/// The user record of a shot: the library's part first, as the callback is handed its address.
/// The engine asks from its own threads too, so the count is atomic.
struct CountingUser {
  VortaHdrUserData library{};
  std::atomic<int> calls{0};
  int cancelFrom = 0;  ///< 0: never
};
static_assert(std::is_standard_layout_v<CountingUser>);

inline long countingProgress(long, long, void* user) {
  auto* u = reinterpret_cast<CountingUser*>(user);
  const int call = u->calls.fetch_add(1) + 1;
  return u->cancelFrom != 0 && call >= u->cancelFrom ? ZEL_VORTA_HDR_ERR_CANCELLED : ZEL_VORTA_HDR_OK;
}

inline Picture shoot(Camera& camera, const sim::Burst& burst, CountingUser* user = nullptr) {
  camera.addFrames();
  return camera.process(burst.camera, user ? &user->library : nullptr, 0, user ? countingProgress : nullptr);
}

inline int entries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}
inline int threadCount() { return entries("/proc/self/task"); }
inline int descriptorCount() { return entries("/proc/self/fd"); }

/// Bytes the allocator holds for live blocks, in every arena and in mapped blocks, in KiB. Unlike the
/// resident size it does not move with the arenas' fragmentation.
inline long heapInUseKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

/// Mean absolute difference of two pictures' ten-bit samples.
inline double meanDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return sum / static_cast<double>(a.size());
}

/// How far a shot whose denoise could not run may lie from the full one; garbage lies hundreds away.
inline constexpr double kDegradedDifference = 12.0;

/// Worker pools park their threads between shots; give a cancelled run's workers a moment to go.
inline int settledThreadCount(int expected) {
  int n = threadCount();
  for (int i = 0; i < 200 && n > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = threadCount();
  }
  return n;
}

}  // namespace vorta::api
