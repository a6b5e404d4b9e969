/*
 * Turns the blocks' first rows into a running lower bound, then gives back plane rows up to the
 * bound of the lowest block not ended. start() must come before ended(), and one mutex guards the
 * state they share.
 */
#include "modules/plev/flow_release.h"

#include <algorithm>

#include "runtime/base/aligned_block.h"

namespace vorta::plev {

void FlowRowRelease::start(std::span<const Mat> planes, std::span<const int> firstRows) {
  std::lock_guard lock(mutex_);
  planes_.assign(planes.begin(), planes.end());
  const int rows = planes_.empty() ? 0 : planes_[0].rows;
  needed_.assign(firstRows.size() + 1, rows);
  // Walking backwards keeps needed_ non-decreasing: with 100 rows, first rows 0, 40, 30 become 0,
  // 30, 30, 100.
  for (size_t b = firstRows.size(); b-- > 0;) needed_[b] = std::clamp(firstRows[b], 0, needed_[b + 1]);
  ended_.assign(firstRows.size(), false);
  pending_ = 0;
  released_ = 0;
}

void FlowRowRelease::ended(int block) {
  std::lock_guard lock(mutex_);
  if (planes_.empty() || block < 0 || static_cast<size_t>(block) >= ended_.size()) return;
  ended_[block] = true;
  while (pending_ < ended_.size() && ended_[pending_]) ++pending_;
  const int rows = needed_[pending_];
  if (rows <= released_) return;
  // From the first row each time: a page that straddled the last boundary goes back with the rest.
  for (Mat& plane : planes_) release_pages(plane.ptr(0), plane.step[0] * static_cast<size_t>(rows));
  released_ = rows;
}

void FlowRowRelease::clear() {
  std::lock_guard lock(mutex_);
  planes_.clear();
  needed_.clear();
  ended_.clear();
}

}  // namespace vorta::plev
