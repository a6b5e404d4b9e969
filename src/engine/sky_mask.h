#pragma once

// The sky of the bracket: Orbel segments every under-exposed frame's small picture on a thread of
// its own while the bracket is aligned; the maps are then brought into the reference's geometry,
// merged, and turned into the fusion's sky weight mask and sky level.

#include <vector>

#include "image/mqv/dump.h"
#include "image/mqv/mat.h"
#include "runtime/base/worker_thread.h"

namespace vorta {

/// Orbel's mask value of sky.
inline constexpr uint8_t kSkyLabel = 11;

/// Segments the pictures (8UC3, quarter size) on its own thread; join() before reading the masks.
/// Every picture gets a map, zero where Orbel finds no sky or gives no answer; an orientation other
/// than 0, 90, 180 or 270 degrees, or a thread that cannot start, segments nothing and leaves every map
/// empty.
class SkyDetection {
 public:
  SkyDetection(void* orbel, std::vector<mqv::Mat> pictures, int orientation);
  ~SkyDetection() { join(); }
  SkyDetection(const SkyDetection&) = delete;
  SkyDetection& operator=(const SkyDetection&) = delete;

  /// The masks, one per picture (empty when the orientation was refused or the thread did not start).
  std::vector<mqv::Mat>& join();

 private:
  std::vector<mqv::Mat> pictures_;
  std::vector<mqv::Mat> masks_;
  JoiningThread thread_;
};

/// What the fusion takes from the sky.
struct SkyResult {
  mqv::Mat weight;           ///< 8UC1, quarter size, 17 x 17 mean of the sky; empty without enough sky
  int level = -1;            ///< the sky's level, or -1
  bool few_clipped = false;  ///< fewer than 2,500 sky pixels clipped in the reference but seen below
};

/// Warps each mask into the reference by its homography (quarter-size pixels), merges them and
/// measures: grays are the frames' quarter-size brightness views, the reference last. The merged
/// mask is dumped to `dump` at its level. Without weight_enable no sky weight is made and the level
/// stays level_init.
SkyResult measure_sky(std::vector<mqv::Mat>& masks, const std::vector<std::vector<double>>& homographies,
                      const std::vector<mqv::Mat>& grays, int level_init, const mqv::DumpTarget& dump = {},
                      bool weight_enable = true);

}  // namespace vorta
