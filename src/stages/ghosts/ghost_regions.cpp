/*
 * Edits 8-bit ghost masks one connected region at a time, dropping, adding or moving whole
 * regions. Record k of a region table describes the pixels labelled k + 1, so the loops walk a
 * record's inclusive bounding box and use the label to tell its own pixels from neighbours inside
 * that box. Two functions take tables labelled by the caller; the other two label their masks
 * through label_into. The labels are a snapshot that mask writes do not change, so a mask can be
 * edited while its own table is being walked.
 */
#include "stages/ghosts/ghost_regions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/imgproc/mask_morphology.h"
#include "image/mqv/log.h"

namespace vorta {

namespace {

inline uint16_t label_at(const RegionTable& t, int32_t y, int32_t x) {
  return t.labels[static_cast<size_t>(y) * t.width + x];
}

// Every caller needs its table; a table that cannot be had leaves the masks as they are.
bool label_into(MHandle mm, RegionTable* table, const uint8_t* mask, int32_t w, int32_t h, int32_t stride) {
  if (region_table_create(mm, table, 0, 0, w, h, stride, h, kRegionCapacity) != kOk) return false;
  label_mask_runs(mm, table, mask, Connectivity::kEight, 255, true);
  return true;
}

constexpr int32_t kOverlapMinArea = 64;
// add_overlap_regions copies back from a box widened by a literal 2, so growth beyond that would
// be cut off there.
constexpr int32_t kGrowIterations = 2;

}  // namespace

void remove_small_regions(const RegionTable& table, uint8_t* mask, int32_t stride, int32_t minimum) {
  for (int32_t k = 0; k < table.count; ++k) {
    const RegionRecord& rec = table.records[k];
    const uint16_t label = static_cast<uint16_t>(k + 1);
    int32_t count = 0;
    for (int32_t y = rec.top; y <= rec.bottom; ++y) {
      for (int32_t x = rec.left; x <= rec.right; ++x) count += label_at(table, y, x) == label;
    }
    // A region of exactly `minimum` pixels stays: with 10, a region of 9 is cleared and one of 10
    // is kept.
    if (count >= minimum) continue;
    for (int32_t y = rec.top; y <= rec.bottom; ++y) {
      for (int32_t x = rec.left; x <= rec.right; ++x) {
        if (label_at(table, y, x) == label) mask[static_cast<ptrdiff_t>(y) * stride + x] = 0;
      }
    }
  }
}

void add_overlap_regions(const RegionTable& a, uint8_t* mask, int32_t w, int32_t h, const RegionTable& b,
                         uint8_t* scratch, bool area_check) {
  for (int32_t i = 0; i < a.count; ++i) {
    const RegionRecord& ra = a.records[i];
    for (int32_t j = 0; j < b.count; ++j) {
      bool overlap = false;
      for (int32_t y = ra.top; y <= ra.bottom && !overlap; ++y) {
        for (int32_t x = ra.left; x <= ra.right; ++x) {
          // One shared pixel settles the pair; the break leaves the row and the `!overlap`
          // condition ends the outer loop.
          if (label_at(a, y, x) == i + 1 && label_at(b, y, x) == j + 1) {
            overlap = true;
            break;
          }
        }
      }
      if (!overlap || (area_check && ra.pixel_count < kOverlapMinArea)) continue;
      const RegionRecord& rb = b.records[j];
      // Wiped for each pair, so that only this region of `b` is grown and copied.
      std::memset(scratch, 0, static_cast<size_t>(w) * h);
      for (int32_t y = rb.top; y <= rb.bottom; ++y) {
        for (int32_t x = rb.left; x <= rb.right; ++x) {
          if (label_at(b, y, x) == j + 1) scratch[static_cast<size_t>(y) * w + x] = 255;
        }
      }
      mqv::mask_fill_u8(scratch, w, w, h, kGrowIterations);
      const int32_t y1 = std::min(rb.bottom + 2, h - 2), x1 = std::min(rb.right + 2, w - 1);
      // Taking the maximum first keeps the start from going negative: top 1 gives row 0, top 5
      // gives row 3.
      for (int32_t y = std::max(rb.top, 2) - 2; y <= y1; ++y) {
        for (int32_t x = std::max(rb.left, 2) - 2; x <= x1; ++x) {
          if (scratch[static_cast<size_t>(y) * w + x]) mask[static_cast<size_t>(y) * w + x] = 255;
        }
      }
    }
  }
}

void move_highlight_regions(MHandle mm, uint8_t* destination, uint8_t* source, const uint8_t* gray, int32_t w,
                            int32_t h, int32_t stride, int32_t threshold, int32_t* counter) {
  RegionTable table;
  if (!label_into(mm, &table, source, w, h, stride)) return;
  const int32_t large = (w * h) >> 3;
  for (int32_t k = 0; k < table.count; ++k) {
    const RegionRecord& rec = table.records[k];
    const uint16_t label = static_cast<uint16_t>(k + 1);
    int32_t area = 0, bright = 0;
    for (int32_t y = rec.top; y <= rec.bottom; ++y) {
      for (int32_t x = rec.left; x <= rec.right; ++x) {
        if (label_at(table, y, x) != label) continue;
        ++area;
        bright += gray[static_cast<ptrdiff_t>(y) * stride + x] > threshold;
      }
    }
    const double ratio = static_cast<float>(bright) / static_cast<float>(area + 1);
    // Small regions need over 1% bright pixels, very large ones only 0.1%. In a 640 x 480 mask
    // `large` is 38400, so a region of 39999 pixels with 41 bright ones has ratio 0.001025 and
    // moves by the second rule alone.
    const bool highlight = (bright >= 13 && ratio > 0.01) || (bright >= 41 && area > large && ratio > 0.001);
    if (!highlight) continue;
    for (int32_t y = rec.top; y <= rec.bottom; ++y) {
      for (int32_t x = rec.left; x <= rec.right; ++x) {
        if (label_at(table, y, x) != label) continue;
        destination[static_cast<ptrdiff_t>(y) * stride + x] = 255;
        source[static_cast<ptrdiff_t>(y) * stride + x] = 0;
        ++*counter;
      }
    }
  }
  region_table_free(mm, &table);
}

void check_highlight_ghost(uint8_t* highlight, uint8_t* ghost, int32_t w, int32_t h, int32_t stride) {
  RegionTable ta, tb;
  if (!label_into(nullptr, &ta, highlight, w, h, stride)) return;
  if (!label_into(nullptr, &tb, ghost, w, h, stride)) {
    region_table_free(nullptr, &ta);
    return;
  }
  MQV_LOG_AT(0, "check_hl_0");
  if (w == stride) MQV_LOG_AT(0, "check_hl_equal");
  for (int32_t i = 0; i < ta.count; ++i) {
    const RegionRecord& a = ta.records[i];
    const int32_t wa = a.right - a.left + 1, ha = a.bottom - a.top + 1;
    for (int32_t j = 0; j < tb.count; ++j) {
      const RegionRecord& b = tb.records[j];
      const int32_t wb = b.right - b.left + 1, hb = b.bottom - b.top + 1;
      // Compares the distance of the box centres with half the summed sizes. Left 10, width 6
      // against left 14, width 4 gives 3 < 5, an overlap; with left 16 the boxes only touch, 5 >=
      // 5, and the pair is skipped.
      if (std::abs((a.left - b.left) + (wa - wb) / 2) >= (wa + wb) / 2 ||
          std::abs((a.top - b.top) + (ha - hb) / 2) >= (ha + hb) / 2) {
        continue;
      }
      MQV_LOG_AT(0, "check_hl_3");
      const uint16_t label = static_cast<uint16_t>(j + 1);
      int32_t c = 0;
      for (int32_t y = a.top; y <= a.bottom; ++y) {
        for (int32_t x = a.left; x <= a.right; ++x) {
          // The ghost test makes a region already moved for an earlier highlight count 0, so it is
          // not moved again.
          c += ghost[static_cast<ptrdiff_t>(y) * stride + x] != 0 && label_at(tb, y, x) == label;
        }
      }
      MQV_LOG_AT(0, "check_hl_4");
      // Passing either eighth is enough: for a 16 x 10 box and a ghost of 400 pixels the limits
      // are 20 and 50, so 21 pixels inside the box move the whole ghost.
      if (c <= (wa * ha) >> 3 && c <= b.pixel_count >> 3) continue;
      MQV_LOG_AT(0, "check_hl_5");
      for (int32_t y = b.top; y <= b.bottom; ++y) {
        for (int32_t x = b.left; x <= b.right; ++x) {
          if (label_at(tb, y, x) != label) continue;
          highlight[static_cast<ptrdiff_t>(y) * stride + x] = 255;
          ghost[static_cast<ptrdiff_t>(y) * stride + x] = 0;
        }
      }
    }
  }
  MQV_LOG_AT(0, "check_hl_6");
  region_table_free(nullptr, &tb);
  region_table_free(nullptr, &ta);
}

}  // namespace vorta
