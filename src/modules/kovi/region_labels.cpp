#include "modules/kovi/region_labels.h"

namespace vorta {
namespace {

int32_t root(int32_t* parent, int32_t l) {
  while (parent[l] != l) {
    parent[l] = parent[parent[l]];
    l = parent[l];
  }
  return l;
}

// Joins two trees under the smaller root, so that every root is the smallest label of its region.
int32_t join(int32_t* parent, int32_t a, int32_t b) {
  a = root(parent, a), b = root(parent, b);
  if (a < b) return parent[b] = a;
  return parent[a] = b;
}

}  // namespace

int32_t LabelRegions8(const uint8_t* plane, int64_t pitch, int32_t width, int32_t height, RegionRule rule,
                      int32_t ignored, int32_t* labels, int32_t* parent, int32_t* provisional) {
  const auto inRegion = [&](uint8_t v) {
    return rule == RegionRule::kNonzero ? v != 0 : static_cast<int32_t>(v) != ignored;
  };
  const auto joins = [&](uint8_t a, uint8_t b) { return rule == RegionRule::kNonzero || a == b; };
  int32_t next = 1;
  parent[0] = 0;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = plane + y * pitch;
    const uint8_t* up = row - pitch;
    int32_t* lab = labels + static_cast<int64_t>(y) * width;
    const int32_t* labUp = lab - width;
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t v = row[x];
      if (!inRegion(v)) {
        lab[x] = 0;
        continue;
      }
      int32_t l = 0;
      const auto consider = [&](uint8_t n, int32_t nl) {
        if (nl == 0 || !joins(v, n)) return;
        l = l == 0 ? root(parent, nl) : join(parent, l, nl);
      };
      if (x > 0) consider(row[x - 1], lab[x - 1]);
      if (y > 0) {
        if (x > 0) consider(up[x - 1], labUp[x - 1]);
        consider(up[x], labUp[x]);
        if (x + 1 < width) consider(up[x + 1], labUp[x + 1]);
      }
      if (l == 0) {
        l = next;
        parent[next++] = l;
      }
      lab[x] = l;
    }
  }
  // Roots are the smallest provisional label of their region, met first in raster order, so numbering
  // the roots in label order numbers the regions by their first pixel. A parent is always smaller than
  // its child, so in ascending order it already holds its region's number.
  if (provisional != nullptr) *provisional = next - 1;
  int32_t regions = 0;
  for (int32_t l = 1; l < next; ++l) parent[l] = parent[l] == l ? ++regions : parent[parent[l]];
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < n; ++i) labels[i] = parent[labels[i]];
  return regions;
}

}  // namespace vorta
