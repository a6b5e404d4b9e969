#pragma once

// Two whole runs whose output bytes are pinned, shared by the CPU reference (checked on every
// processor) and the OpenCL road (checked where a device runs).

#include <cstdint>
#include <vector>

#include "burst.h"

namespace vorta::dravik::testing {

inline constexpr float kPinnedWb[3] = {1.5f, 1.0f, 1.25f};

struct PinnedRun {
  int frames;
  uint64_t hash;  ///< of the output, taken on x86-64
};
inline constexpr PinnedRun kPinnedRuns[] = {{1, 13036388626182529598ull}, {6, 7307153441898286267ull}};

// A burst from integer arithmetic only, so that its samples are the same everywhere: blocks of
// levels with a hashed texture, each frame moved by whole pixels.
inline Burst integerBurst(int frames) {
  Burst b{672, 672, 0, {}};
  const int shift[6][2] = {{0, 0}, {3, -2}, {-5, 4}, {7, 7}, {-8, -3}, {1, -6}};
  for (int f = 0; f < frames; ++f) {
    std::vector<uint16_t> frame(672 * 672);
    for (int y = 0; y < 672; ++y)
      for (int x = 0; x < 672; ++x) {
        const uint32_t u = static_cast<uint32_t>(x + shift[f][0] + 64),
                       v = static_cast<uint32_t>(y + shift[f][1] + 64);
        uint32_t h = (u / 23) * 2654435761u ^ (v / 19) * 40503u;
        h ^= h >> 13;
        const uint32_t noise =
            ((u * 73856093u) ^ (v * 19349663u) ^ (static_cast<uint32_t>(f) * 83492791u)) % 61;
        frame[y * 672 + x] = static_cast<uint16_t>(300 + (h % 2400) + noise);
      }
    b.frames.push_back(std::move(frame));
  }
  return b;
}

inline uint64_t fnv(const std::vector<uint16_t>& v) {
  uint64_t h = 1469598103934665603ull;
  for (const uint16_t s : v) {
    h = (h ^ (s & 0xFF)) * 1099511628211ull;
    h = (h ^ (s >> 8)) * 1099511628211ull;
  }
  return h;
}

inline uint64_t meanOf(const std::vector<uint16_t>& v) {
  uint64_t sum = 0;
  for (const uint16_t s : v) sum += s;
  return sum / v.size();
}

}  // namespace vorta::dravik::testing
