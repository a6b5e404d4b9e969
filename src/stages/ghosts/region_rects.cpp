/*
 * Works on the connected regions of a mask: one function boxes them into a few rectangles, the
 * other carries whole regions from one mask into another. Both label a packed copy of 0 and 255
 * rather than the caller's mask, then read the region table, whose records hold inclusive boxes
 * and whose labels give one number per pixel. The copy and the table are scratch memory, released
 * again before returning.
 */
#include "stages/ghosts/region_rects.h"

#include <algorithm>
#include <cstring>

#include "image/mqv/dump.h"
#include "image/mqv/log.h"
#include "stages/ghosts/region_table.h"

namespace vorta {

namespace {

// Copies a mask into packed rows of `width` bytes with every nonzero pixel set to 255.
uint8_t* binarised_copy(MHandle mm, const uint8_t* mask, int32_t width, int32_t height, int32_t pitch) {
  auto* copy = static_cast<uint8_t*>(scratch_alloc(mm, static_cast<size_t>(width) * height));
  if (!copy) return nullptr;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* in = mask + static_cast<ptrdiff_t>(y) * pitch;
    uint8_t* out = copy + static_cast<ptrdiff_t>(y) * width;
    for (int32_t x = 0; x < width; ++x) out[x] = in[x] ? 255 : 0;
  }
  return copy;
}

}  // namespace

// If the copy or the table cannot be had, it returns with rects and rect_count untouched, so the
// caller must preset the count. rects needs room for kMaxRegionRects entries.
void RegionMask(MHandle mm, const uint8_t* mask, int32_t width, int32_t height, int32_t pitch,
                __tag_rect* rects, int32_t* rect_count, const RegionRectOptions& options,
                int32_t* area_exceeded) {
  uint8_t* work = binarised_copy(mm, mask, width, height, pitch);
  if (!work) return;
  RegionTable table;
  if (region_table_create(mm, &table, 0, 0, width, height, width, height, kRegionCapacity) != kOk) {
    scratch_free(mm, work);
    return;
  }
  label_mask_runs(mm, &table, work, Connectivity::kEight, 255, true);
  mqv::dump_raw(options.dump, work, width * height,
                mqv::dump_path(options.dump.folder, nullptr, "RegionMask", width, height, "gray"));

  // Boxes that touch or overlap become one region once every box is filled.
  for (int32_t k = 0; k < table.count; ++k) {
    const RegionRecord& rec = table.records[k];
    for (int32_t y = rec.top; y <= rec.bottom; ++y) {
      std::memset(work + static_cast<ptrdiff_t>(y) * width + rec.left, 255, rec.right - rec.left + 1);
    }
  }
  mqv::dump_raw(options.dump, work, width * height,
                mqv::dump_path(options.dump.folder, nullptr, "RegionMask_2", width, height, "gray"));
  label_mask_runs(mm, &table, work, Connectivity::kEight, 255, true);

  const __tag_rect whole{0, 0, width - 1, height - 1};
  int32_t n = 0;
  if (options.whole_image || table.count > kMaxRegionRects) {
    rects[n++] = whole;
  } else {
    const int32_t g = options.grid;
    for (int32_t k = 0; k < std::max(table.count, 0); ++k) {
      // Boxes are inclusive, results exclusive. With grid 16, left 35 goes down to 32 and right 50
      // up to 64, and the image size cuts off any excess. A grid of 0 would divide by zero.
      const RegionRecord& rec = table.records[k];
      rects[n++] = {std::max(0, rec.left / g * g), std::max(0, rec.top / g * g),
                    std::min(width, (rec.right / g + 1) * g), std::min(height, (rec.bottom / g + 1) * g)};
    }
  }
  *rect_count = n;
  if (options.check_area) {
    MQV_LOG_AT(2, "*pRectNum = %d", n);
    // Widening to the grid can make rectangles overlap, and the shared parts count twice here.
    int64_t area = 0;
    for (int32_t i = 0; i < n; ++i) {
      area += static_cast<int64_t>(rects[i].right - rects[i].left) * (rects[i].bottom - rects[i].top);
    }
    // Exactly half still passes: in a 100 x 100 mask an area of 5000 keeps the rectangles and 5001
    // replaces them.
    if (area > (static_cast<int64_t>(width) * height) >> 1) {
      rects[0] = whole;
      *rect_count = 1;
      // The flag is not cleared in the other case, so the caller must preset it.
      if (area_exceeded) *area_exceeded = 1;
    }
  }
  region_table_free(mm, &table);
  scratch_free(mm, work);
}

// Touching means sharing a pixel position, not lying next to one. A region adds only its own
// pixels to dst, so it cannot make another region touch, and the order of the regions does not
// matter.
void filter_mask_regions(MHandle mm, uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                         int32_t src_pitch, int32_t dst_pitch, bool move) {
  uint8_t* work = binarised_copy(mm, src, width, height, src_pitch);
  if (!work) return;
  RegionTable table;
  if (region_table_create(mm, &table, 0, 0, width, height, width, height, kRegionCapacity) == kOk) {
    label_mask_runs(mm, &table, work, Connectivity::kEight, 255, true);
    const uint16_t* labels = table.labels;
    auto at = [&](int32_t y, int32_t x) { return labels[static_cast<size_t>(y) * width + x]; };
    for (int32_t k = 0; k < table.count; ++k) {
      const RegionRecord& rec = table.records[k];
      // Record k owns label k + 1. Its box may also hold pixels of other regions, so the label is
      // tested at each pixel.
      const uint16_t label = static_cast<uint16_t>(k + 1);
      bool touches = false;
      for (int32_t y = rec.top; y <= rec.bottom && !touches; ++y) {
        for (int32_t x = rec.left; x <= rec.right; ++x) {
          if (at(y, x) == label && dst[static_cast<ptrdiff_t>(y) * dst_pitch + x]) {
            touches = true;
            break;
          }
        }
      }
      if (!touches) continue;
      for (int32_t y = rec.top; y <= rec.bottom; ++y) {
        uint8_t* s = src + static_cast<ptrdiff_t>(y) * src_pitch;
        uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_pitch;
        for (int32_t x = rec.left; x <= rec.right; ++x) {
          if (at(y, x) != label) continue;
          // Takes the value from src, not the 255 of the copy: 40 in dst and 200 in src give 200.
          // Clearing src must come after this read.
          d[x] = std::max(d[x], s[x]);
          if (move) s[x] = 0;
        }
      }
    }
    region_table_free(mm, &table);
  }
  scratch_free(mm, work);
}

}  // namespace vorta
