// Mask regions: the boxes of a plane's large regions, and the clearing of every mask region that
// holds none of their centres. Regions are 8-connected pixels at or above a threshold; labels are
// 32-bit, so any number of regions is told apart, and the box list grows as needed.

#include <algorithm>
#include <climits>
#include <vector>

#include "modules/kovi/region_labels.h"
#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::lunq {
namespace {

// Zeroes the values below the threshold and labels the rest. Returns the region count, or -1.
int32_t label(void* mm, uint8_t* plane, int32_t rows, int32_t cols, int32_t threshold,
              std::vector<int32_t>& labels) {
  const int64_t n = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < n; ++i)
    if (plane[i] < threshold) plane[i] = 0;
  auto* scratch =
      reinterpret_cast<int32_t*>(allocBytes(mm, static_cast<uint64_t>(regionLabelScratchBytes(n))));
  if (scratch == nullptr) return -1;
  // Labels are 32-bit: kept modulo 256 in bytes, region 256 would read as background and region 257 as
  // region 1, so a region would be kept or cleared by another one's centre.
  labels.assign(n, 0);
  const int32_t regions =
      LabelRegions8(plane, cols, cols, rows, RegionRule::kNonzero, 0, labels.data(), scratch);
  MMemFree(mm, scratch);
  return regions;
}

}  // namespace

int32_t LunqRegionBoxes(void* mm, uint8_t* plane, std::vector<RegionBox>& boxes, int32_t rows, int32_t cols,
                        int32_t threshold, float fraction) {
  std::vector<int32_t> labels;
  const int32_t k = label(mm, plane, rows, cols, threshold, labels);
  if (k < 0) return kNoMemory;
  std::vector<int32_t> area(k + 1, 0);
  std::vector<RegionBox> box(k + 1, {INT_MAX, INT_MAX, INT_MIN, INT_MIN});
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t l = labels[static_cast<int64_t>(r) * cols + c];
      if (l == 0) continue;
      ++area[l];
      RegionBox& b = box[l];
      b.left = std::min(b.left, c), b.top = std::min(b.top, r), b.right = std::max(b.right, c),
      b.bottom = std::max(b.bottom, r);
    }
  int32_t maxArea = INT_MIN;
  for (int32_t l = 1; l <= k; ++l) maxArea = std::max(maxArea, area[l]);
  // The list grows: a fixed room of 100 boxes would drop large regions, and their pixels with them.
  boxes.clear();
  for (int32_t l = 1; l <= k; ++l) {
    const auto ratio = static_cast<float>(static_cast<double>(area[l]) / maxArea);
    if (ratio > fraction) boxes.push_back(box[l]);
  }
  return kOk;
}

int32_t LunqKeepRegions(void* mm, uint8_t* mask, const std::vector<RegionBox>& boxes, int32_t rows,
                        int32_t cols, int32_t threshold) {
  std::vector<int32_t> labels;
  const int32_t k = label(mm, mask, rows, cols, threshold, labels);
  if (k < 0) return kNoMemory;
  std::vector<uint8_t> chosen(k + 1, 0);
  for (const RegionBox& b : boxes) {
    const int32_t l = std::max(b.left, 0), t = std::max(b.top, 0), r = std::min(b.right, cols - 1),
                  bt = std::min(b.bottom, rows - 1);
    const int32_t cx = (l + r) / 2, cy = (t + bt) / 2;
    if (cx >= 0 && cy >= 0 && cx < cols && cy < rows)
      chosen[labels[static_cast<int64_t>(cy) * cols + cx]] = 1;
  }
  chosen[0] = 0;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < n; ++i)
    if (labels[i] != 0 && chosen[labels[i]] == 0) mask[i] = 0;
  return kOk;
}

}  // namespace vorta::lunq
