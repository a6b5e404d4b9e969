#include "stages/pixels/burst_order.h"

#include <algorithm>
#include <cmath>

namespace vorta {

bool frame_order_less(const RAWImageOrderItem& x, const RAWImageOrderItem& y) {
  if (x.image.ev != y.image.ev) return x.image.ev < y.image.ev;
  return x.index_distance < y.index_distance;
}

bool group_order_less(const EvGroup& x, const EvGroup& y) { return x.ev < y.ev; }

void sort_frames_by_ev(std::vector<RAWImageOrderItem>& frames) {
  std::sort(frames.begin(), frames.end(), frame_order_less);
}

void sort_groups_by_ev(std::vector<EvGroup>& groups) {
  std::sort(groups.begin(), groups.end(), group_order_less);
}

std::vector<EvGroup> group_by_ev(const std::vector<float>& evs, float limit) {
  std::vector<EvGroup> groups;
  for (int i = 0; i < static_cast<int>(evs.size()); ++i) {
    auto home = std::find_if(groups.begin(), groups.end(),
                             [&](const EvGroup& g) { return std::fabs(g.ev - evs[i]) < limit; });
    if (home == groups.end()) {
      groups.push_back({evs[i], 1, {i}});
    } else {
      home->members.push_back(i);
      ++home->count;
    }
  }
  sort_groups_by_ev(groups);
  return groups;
}

}  // namespace vorta
