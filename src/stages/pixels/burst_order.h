#pragma once

// Exposure order of a burst: frames by EV (the one nearest the reference first among equals), and
// frames grouped by EV with the groups in ascending order.

#include <vector>

#include "stages/raw/raw_image.h"

namespace vorta {

struct RAWImageOrderItem {
  _tag_RAWImage image;
  int index_distance = 0;  ///< |frame index - reference index|
};

struct EvGroup {
  float ev = 0;  ///< the EV of the frame that opened the group
  int count = 0;
  std::vector<int> members;  ///< frame indices in the order they joined
};

/// Ascending EV; among equal EVs the smaller distance from the reference first.
bool frame_order_less(const RAWImageOrderItem& x, const RAWImageOrderItem& y);
/// Ascending EV.
bool group_order_less(const EvGroup& x, const EvGroup& y);

void sort_frames_by_ev(std::vector<RAWImageOrderItem>& frames);
void sort_groups_by_ev(std::vector<EvGroup>& groups);

/// Groups the frames, visited in index order: each joins the first group whose EV lies within
/// `limit` (strictly) of its own, or opens one. The groups come back sorted.
std::vector<EvGroup> group_by_ev(const std::vector<float>& evs, float limit);

}  // namespace vorta
