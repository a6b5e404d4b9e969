#pragma once

// The frames' flow planes are read by the block loop, each block at its own rows, and by nothing
// after it. Their pages go back to the system as the loop leaves their rows behind, so that the
// output the loop writes takes the place of the flows that it has finished with.

#include <mutex>
#include <span>
#include <vector>

#include "image/hx/mat.h"

namespace vorta::plev {

/// Gives back the rows of a run's flow planes that no block still to end reads. Blocks start in block
/// order and may end in any order: a row goes back once every block that reads it has ended.
class FlowRowRelease {
 public:
  /// `planes`: the flows, of one size; `firstRows[b]`: the lowest row that block b reads (a block reads
  /// no row above its first).
  void start(std::span<const Mat> planes, std::span<const int> firstRows);
  /// Block `block` has ended.
  void ended(int block);
  /// Forgets the planes; ended() then does nothing.
  void clear();

 private:
  std::mutex mutex_;
  std::vector<Mat> planes_;
  std::vector<int> needed_;  // [b]: the lowest row that block b or a later one reads; [count]: all rows
  std::vector<bool> ended_;
  size_t pending_ = 0;  // the lowest block not ended
  int released_ = 0;    // rows [0, released_) are given back
};

}  // namespace vorta::plev
