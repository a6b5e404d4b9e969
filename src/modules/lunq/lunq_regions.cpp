// Mask regions: the boxes of a plane's large regions, and the clearing of every mask region that
// holds none of their centres. Regions are 8-connected pixels at or above a threshold; labels are
// 32-bit, so any number of regions is told apart, and the box list grows past its first room of 100
// boxes when more regions qualify, so that no large region is dropped.

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "modules/kovi/region_labels.h"
#include "modules/lunq/lunq_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::lunq {
namespace {

// A zeroed table of `count` elements from the memory manager, freed when it goes out of scope; empty
// when the manager has no room.
template <typename T>
class Table {
 public:
  Table(void* mm, uint64_t count) : mm_(mm) {
    data_ = reinterpret_cast<T*>(allocBytes(mm, count * sizeof(T)));
    if (data_) std::memset(static_cast<void*>(data_), 0, count * sizeof(T));
  }
  ~Table() { MMemFree(mm_, data_); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  explicit operator bool() const { return data_ != nullptr; }
  T& operator[](int64_t i) const { return data_[i]; }

 private:
  void* mm_;
  T* data_ = nullptr;
};

// Zeroes the values below the threshold and labels the rest into `labels` (rows x cols). Returns the
// region count, or -1 when the labelling's scratch cannot be had.
int32_t label(void* mm, uint8_t* plane, int32_t rows, int32_t cols, int32_t threshold,
              const Table<int32_t>& labels) {
  const int64_t n = static_cast<int64_t>(rows) * cols;
  for (int64_t i = 0; i < n; ++i)
    if (plane[i] < threshold) plane[i] = 0;
  auto* scratch =
      reinterpret_cast<int32_t*>(allocBytes(mm, static_cast<uint64_t>(regionLabelScratchBytes(n))));
  if (scratch == nullptr) return -1;
  // Labels are 32-bit: kept modulo 256 in bytes, region 256 would read as background and region 257 as
  // region 1, so a region would be kept or cleared by another one's centre.
  const int32_t regions =
      LabelRegions8(plane, cols, cols, rows, RegionRule::kNonzero, 0, &labels[0], scratch);
  MMemFree(mm, scratch);
  return regions;
}

uint64_t pixels(int32_t rows, int32_t cols) {
  return static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
}

}  // namespace

Status LunqBoxListCreate(void* mm, LunqBoxList& list) {
  list = {};
  list.boxes =
      reinterpret_cast<LunqRegionBox*>(allocBytes(mm, uint64_t{kLunqBoxRoom} * sizeof(LunqRegionBox)));
  if (list.boxes == nullptr) return kNoMemory;
  list.count = list.room = kLunqBoxRoom;
  return kOk;
}

void LunqBoxListFree(void* mm, LunqBoxList& list) {
  MMemFree(mm, list.boxes);
  list = {};
}

// Every table of the two operations comes from the memory manager; one that cannot be had gives 4.
Status LunqRegionBoxes(void* mm, uint8_t* plane, LunqBoxList& boxes, int32_t rows, int32_t cols,
                       int32_t threshold, float fraction) {
  const Table<int32_t> labels(mm, pixels(rows, cols));
  if (!labels) return kNoMemory;
  const int32_t k = label(mm, plane, rows, cols, threshold, labels);
  if (k < 0) return kNoMemory;
  const Table<int32_t> area(mm, static_cast<uint64_t>(k) + 1);
  const Table<LunqRegionBox> box(mm, static_cast<uint64_t>(k) + 1);
  if (!area || !box) return kNoMemory;
  for (int32_t l = 0; l <= k; ++l) box[l] = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t l = labels[static_cast<int64_t>(r) * cols + c];
      if (l == 0) continue;
      ++area[l];
      LunqRegionBox& b = box[l];
      b.left = std::min(b.left, c), b.top = std::min(b.top, r), b.right = std::max(b.right, c),
      b.bottom = std::max(b.bottom, r);
    }
  int32_t maxArea = INT_MIN;
  for (int32_t l = 1; l <= k; ++l) maxArea = std::max(maxArea, area[l]);
  auto qualifies = [&](int32_t l) {
    return static_cast<float>(static_cast<double>(area[l]) / maxArea) > fraction;
  };
  int32_t count = 0;
  for (int32_t l = 1; l <= k; ++l) count += qualifies(l);
  // The list grows: a fixed room of 100 boxes would drop large regions, and their pixels with them.
  if (count > boxes.room) {
    auto* room = reinterpret_cast<LunqRegionBox*>(
        allocBytes(mm, static_cast<uint64_t>(count) * sizeof(LunqRegionBox)));
    if (room == nullptr) return kNoMemory;
    MMemFree(mm, boxes.boxes);
    boxes.boxes = room, boxes.room = count;
  }
  boxes.count = 0;
  for (int32_t l = 1; l <= k; ++l)
    if (qualifies(l)) boxes.boxes[boxes.count++] = box[l];
  return kOk;
}

Status LunqKeepRegions(void* mm, uint8_t* mask, const LunqBoxList& boxes, int32_t rows, int32_t cols,
                       int32_t threshold) {
  const Table<int32_t> labels(mm, pixels(rows, cols));
  if (!labels) return kNoMemory;
  const int32_t k = label(mm, mask, rows, cols, threshold, labels);
  if (k < 0) return kNoMemory;
  const Table<uint8_t> chosen(mm, static_cast<uint64_t>(k) + 1);
  if (!chosen) return kNoMemory;
  for (int32_t i = 0; i < boxes.count; ++i) {
    const LunqRegionBox& b = boxes.boxes[i];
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
