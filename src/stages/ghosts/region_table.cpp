/*
 * Finds the connected regions of a byte mask in two passes over runs of equal pixels, and fills
 * small background regions by the same means. A table is created, labelled as often as needed,
 * then freed; each labelling replaces the results of the one before. The first pass gives runs
 * provisional labels and links those that meet; the second turns the links into final labels and
 * sums the statistics per region. Hole filling labels the inverted mask in a temporary table, then
 * uses its sizes, boxes and labels to pick the pixels to set.
 */
#include "stages/ghosts/region_table.h"

#include <algorithm>
#include <cstring>

namespace vorta {

namespace {

// One provisional label. Entry 0 stands for no label; a parent of 0 marks a root.
struct RunEntry {
  // During the scan this is the label merged into; the numbering pass overwrites it with the final
  // label.
  uint32_t parent;
  // The statistics of a merged entry stop growing, since later runs are added to its root.
  uint32_t pixel_count;
  int16_t left;
  int16_t right;
  int16_t top;
  int16_t bottom;
};

uint32_t find_root(const RunEntry* runs, uint32_t label) {
  while (runs[label].parent != 0) label = runs[label].parent;
  return label;
}

}  // namespace

Status region_table_create(MHandle mm, RegionTable* table, int32_t x0, int32_t y0, int32_t width,
                           int32_t height, int32_t stride, int32_t mask_rows, int32_t capacity) {
  // The highest label is capacity - 1, so the limit of 32768 keeps labels at 32767 or less, within
  // the 16-bit label image.
  if (!table || width < 0 || height < 0 || capacity < 1 || capacity > 32768) return kInvalidArgument;
  *table = RegionTable{};
  const size_t record_bytes = sizeof(RegionRecord) * static_cast<size_t>(capacity);
  auto* records = static_cast<RegionRecord*>(scratch_alloc(mm, record_bytes));
  auto* labels =
      static_cast<uint16_t*>(scratch_alloc(mm, sizeof(uint16_t) * static_cast<size_t>(width) * height));
  if (!records || !labels) {
    scratch_free(mm, records);
    scratch_free(mm, labels);
    return kNoMemory;
  }
  std::memset(records, 0, record_bytes);
  *table = {records, labels, x0, y0, width, height, stride, mask_rows, 0, capacity};
  return kOk;
}

// Only the pointers are reset; count and the sizes keep their last values.
void region_table_free(MHandle mm, RegionTable* table) {
  if (!table) return;
  scratch_free(mm, table->labels);
  scratch_free(mm, table->records);
  table->labels = nullptr;
  table->records = nullptr;
}

void label_mask_runs(MHandle mm, RegionTable* table, const uint8_t* mask, Connectivity connectivity,
                     uint8_t foreground, bool write_back) {
  const int32_t w = table->width, h = table->height, capacity = table->capacity;
  // Done before the allocations, so a failure does not leave old records beside the negative
  // count.
  std::memset(table->records, 0, sizeof(RegionRecord) * static_cast<size_t>(capacity));
  table->count = 0;
  auto* above = static_cast<uint32_t*>(scratch_alloc(mm, sizeof(uint32_t) * static_cast<size_t>(w)));
  if (!above) {
    table->count = kLabelListFailed;
    return;
  }
  auto* runs = static_cast<RunEntry*>(scratch_alloc(mm, sizeof(RunEntry) * static_cast<size_t>(capacity)));
  if (!runs) {
    scratch_free(mm, above);
    table->count = kRunTableFailed;
    return;
  }
  std::memset(runs, 0, sizeof(RunEntry) * static_cast<size_t>(capacity));
  uint16_t* labels = table->labels;
  std::memset(labels, 0, sizeof(uint16_t) * static_cast<size_t>(w) * h);

  // Provisional labels are handed out downward, so a parent always has a higher number than its child.
  uint32_t next = static_cast<uint32_t>(capacity) - 1;
  const bool eight = connectivity != Connectivity::kFour;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = mask + static_cast<ptrdiff_t>(table->y0 + y) * table->stride + table->x0;
    uint16_t* out = labels + static_cast<ptrdiff_t>(y) * w;
    const uint16_t* prev = y > 0 ? out - w : nullptr;
    // Rows are scanned from the right, so of two regions that start in the same row, the one
    // reaching further right there gets the lower final label.
    int32_t x = w - 1;
    while (x >= 0) {
      if (row[x] != foreground) {
        --x;
        continue;
      }
      const int32_t r = x;
      while (x >= 0 && row[x] == foreground) --x;
      const int32_t l = x + 1;
      const uint32_t length = static_cast<uint32_t>(r - l + 1);

      int32_t n = 0;
      if (prev) {
        // A run over columns 3..5 looks at 2..6 of the row above with eight neighbours, at 3..5
        // with four.
        const int32_t from = eight ? std::max(l - 1, 0) : l;
        const int32_t to = eight ? std::min(r + 1, w - 1) : r;
        for (int32_t i = from; i <= to; ++i) {
          // Takes each run above once, at its first column in the window; testing i == from first
          // also avoids reading before the row.
          if (prev[i] != 0 && (i == from || prev[i - 1] == 0)) above[n++] = prev[i];
        }
      }
      uint32_t label = 0;
      if (n == 0) {
        // When the labels run out, a run that touches nothing labelled stays 0 and enters no
        // record.
        if (next > 0) {
          label = next--;
          runs[label] = {0,
                         length,
                         static_cast<int16_t>(l),
                         static_cast<int16_t>(r),
                         static_cast<int16_t>(y),
                         static_cast<int16_t>(y)};
        }
      } else {
        uint32_t root = 0;
        for (int32_t i = 0; i < n; ++i) root = std::max(root, find_root(runs, above[i]));
        // Points every entry on the way up from each touching label straight at the highest root.
        // The old parent is read before it is overwritten, or the rest of the chain would be lost.
        for (int32_t i = n - 1; i >= 0; --i) {
          for (uint32_t c = above[i]; c != 0 && c < root;) {
            const uint32_t parent = runs[c].parent;
            runs[c].parent = root;
            c = parent;
          }
        }
        RunEntry& e = runs[root];
        e.pixel_count += length;
        e.left = static_cast<int16_t>(std::min<int32_t>(e.left, l));
        e.right = static_cast<int16_t>(std::max<int32_t>(e.right, r));
        // top needs no update: the root is the earliest label, so it began in this row or higher.
        e.bottom = static_cast<int16_t>(y);
        label = root;
      }
      if (label != 0) std::fill(out + l, out + r + 1, static_cast<uint16_t>(label));
    }
  }

  // Number the roots in the order they were created; merged entries add their statistics to their root.
  uint32_t k = 1;
  for (uint32_t e = static_cast<uint32_t>(capacity) - 1; e > next; --e) {
    RunEntry& entry = runs[e];
    if (entry.parent == 0) {
      table->records[k - 1] = {static_cast<int32_t>(entry.pixel_count),
                               static_cast<int32_t>(k - 1),
                               entry.left,
                               entry.top,
                               entry.right,
                               entry.bottom,
                               {}};
      entry.parent = k++;
    } else {
      // The parent has a higher number and was visited already, so its field holds a final label.
      // With capacity 256, if 254 was merged into 255, entry 255 becomes label 1 and 254 then
      // reads 1 from it.
      const uint32_t f = runs[entry.parent].parent;
      entry.parent = f;
      RegionRecord& rec = table->records[f - 1];
      rec.pixel_count += static_cast<int32_t>(entry.pixel_count);
      rec.left = std::min<int32_t>(rec.left, entry.left);
      rec.top = std::min<int32_t>(rec.top, entry.top);
      rec.right = std::max<int32_t>(rec.right, entry.right);
      rec.bottom = std::max<int32_t>(rec.bottom, entry.bottom);
    }
  }
  table->count = static_cast<int32_t>(k - 1);
  if (write_back) {
    // Entry 0 keeps parent 0, so background stays 0.
    for (size_t i = 0, n = static_cast<size_t>(w) * h; i < n; ++i) {
      labels[i] = static_cast<uint16_t>(runs[labels[i]].parent);
    }
  }
  scratch_free(mm, runs);
  scratch_free(mm, above);
}

// Only the width and height of the table are used. Components touching the mask's edge are filled
// like enclosed ones.
Status fill_mask_holes(MHandle mm, const RegionTable* table, uint8_t* mask, int32_t max_pixels) {
  if (!table) return kInvalidArgument;
  const int32_t w = table->width, h = table->height;
  const size_t n = static_cast<size_t>(w) * h;
  auto* inverted = static_cast<uint8_t*>(scratch_alloc(mm, n));
  if (!inverted) return kNoMemory;
  for (size_t i = 0; i < n; ++i) inverted[i] = mask[i] == 0 ? 255 : 0;
  RegionTable holes;
  Status status = region_table_create(mm, &holes, 0, 0, w, h, w, h, kRegionCapacity);
  if (status == kOk) {
    label_mask_runs(mm, &holes, inverted, Connectivity::kFour, 255, true);
    const uint16_t* labels = holes.labels;
    for (int32_t k = 0; k < holes.count; ++k) {
      const RegionRecord& rec = holes.records[k];
      if (rec.pixel_count > max_pixels) continue;
      for (int32_t y = rec.top; y <= rec.bottom; ++y) {
        for (int32_t x = rec.left; x <= rec.right; ++x) {
          // Boxes of different components can overlap, so the label decides; this needs the final
          // labels from write_back.
          if (labels[static_cast<size_t>(y) * w + x] == k + 1) mask[static_cast<size_t>(y) * w + x] = 255;
        }
      }
    }
    // A negative count has skipped the loop, so the mask is unchanged when this error is returned.
    if (holes.count < 0) status = kNoMemory;
    region_table_free(mm, &holes);
  }
  scratch_free(mm, inverted);
  return status;
}

}  // namespace vorta
