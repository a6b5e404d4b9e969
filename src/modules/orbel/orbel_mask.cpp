// Mask clean-up (regions below a minimum area take their neighbours' values) and the nearest-sample
// resize of the mask to the image's size.

#include <algorithm>
#include <cmath>

#include "modules/kovi/region_labels.h"
#include "modules/orbel/orbel_context.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::orbel {
namespace {

template <typename T>
T* allocate(void* mm, int64_t count) {
  const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
  return bytes > INT32_MAX ? nullptr : static_cast<T*>(MMemAlloc(mm, static_cast<int32_t>(bytes)));
}

}  // namespace

Status cleanMask(void* mm, Image& mask, int32_t minArea, int32_t classes) {
  const int32_t w = mask.width, h = mask.height;
  const int64_t n = static_cast<int64_t>(w) * h;
  auto* labels = allocate<int32_t>(mm, n);
  auto* scratch = allocate<int32_t>(mm, n + 1);
  if (labels == nullptr || scratch == nullptr) {
    MMemFree(mm, labels);
    MMemFree(mm, scratch);
    return kNoMemory;
  }
  // Background joins the classes as class `classes` while the regions are labelled; a value outside
  // the classes (a pixel the net scored for neither) belongs to no region.
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = mask.data + static_cast<int64_t>(y) * mask.pitch;
    for (int32_t x = 0; x < w; ++x) {
      if (row[x] == 0) row[x] = static_cast<uint8_t>(classes);
      if (row[x] > classes) row[x] = 0;
    }
  }
  const int32_t regions =
      LabelRegions8(mask.data, mask.pitch, w, h, RegionRule::kSameValue, 0, labels, scratch);
  // Areas reuse the scratch table; label 0, the pixels of no class, has none.
  int32_t* area = scratch;
  for (int32_t l = 0; l <= regions; ++l) area[l] = 0;
  for (int64_t i = 0; i < n; ++i)
    if (labels[i] != 0) ++area[labels[i]];
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = mask.data + static_cast<int64_t>(y) * mask.pitch;
    for (int32_t x = 0; x < w; ++x) {
      if (row[x] == classes)
        row[x] = 0;
      else if (row[x] == 0)
        row[x] = 255;  // back to the value outside the classes
    }
  }
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = mask.data + static_cast<int64_t>(y) * mask.pitch;
    for (int32_t x = 0; x < w; ++x) {
      const int32_t a = area[labels[static_cast<int64_t>(y) * w + x]];
      if (a >= minArea) continue;
      if (y == 0 && x == 0) {
        const auto r = static_cast<int32_t>(std::sqrt(static_cast<double>(a)));
        const uint8_t down = mask.data[static_cast<int64_t>(std::min(r, h - 1)) * mask.pitch];
        row[0] = down != row[0] ? down : mask.data[std::min(r, w - 1)];
      } else if (y == 0) {
        row[x] = row[x - 1];
      } else {
        row[x] = row[x - mask.pitch];
      }
    }
  }
  MMemFree(mm, labels);
  MMemFree(mm, scratch);
  return kOk;
}

Status resizeMaskNearest(void* mm, const Image& src, Image& dst) {
  auto* columns = allocate<int32_t>(mm, dst.width);
  auto* rows = allocate<int32_t>(mm, dst.height);
  if (columns == nullptr || rows == nullptr) {
    MMemFree(mm, columns);
    MMemFree(mm, rows);
    return kNoMemory;
  }
  const auto index = [](int64_t i, int32_t srcSize, int32_t dstSize) {
    const int64_t s =
        (2 * i * srcSize + std::min(srcSize, dstSize) - 1) / (2 * static_cast<int64_t>(dstSize));
    return static_cast<int32_t>(s >= srcSize ? srcSize - 1 : s);
  };
  for (int32_t x = 0; x < dst.width; ++x) columns[x] = index(x, src.width, dst.width);
  for (int32_t y = 0; y < dst.height; ++y) rows[y] = index(y, src.height, dst.height);
  for (int32_t y = 0; y < dst.height; ++y) {
    const uint8_t* s = src.data + static_cast<int64_t>(rows[y]) * src.pitch;
    uint8_t* d = dst.data + static_cast<int64_t>(y) * dst.pitch;
    for (int32_t x = 0; x < dst.width; ++x) d[x] = s[columns[x]];
  }
  MMemFree(mm, columns);
  MMemFree(mm, rows);
  return kOk;
}

}  // namespace vorta::orbel
