#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "stages/ghosts/scratch.h"

namespace vorta {

/// Connectivity of a labelling: 4 joins pixels that share an edge, 8 also those that share a corner.
enum class Connectivity : int32_t { kFour = 4, kEight = 8 };

/// One connected region of a labelled mask, eighteen 32-bit words. The box is inclusive and relative
/// to the table's origin; every labelling zeroes the reserved words, and nothing else uses them.
struct RegionRecord {
  int32_t pixel_count;
  int32_t index;  ///< the record's own index: the region's label - 1
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
  int32_t reserved[12];
};
static_assert(sizeof(RegionRecord) == 18 * sizeof(int32_t));

/// Regions of one labelled mask area. Region k (record k - 1) carries label k in `labels`, whose rows
/// are exactly `width` entries long; 0 is background.
struct RegionTable {
  RegionRecord* records = nullptr;
  uint16_t* labels = nullptr;
  int32_t x0 = 0;         ///< left edge of the labelled area in the mask
  int32_t y0 = 0;         ///< top edge of the labelled area in the mask
  int32_t width = 0;      ///< of the labelled area
  int32_t height = 0;     ///< of the labelled area
  int32_t stride = 0;     ///< bytes per mask row
  int32_t mask_rows = 0;  ///< rows of the mask buffer; kept for the caller, the labelling reads none
  int32_t count = 0;      ///< regions found by the last labelling, or a negative failure code
  int32_t capacity = 0;
};

/// Every caller labels into tables of this many records; a table of capacity C holds at most C - 1
/// provisional labels.
inline constexpr int32_t kRegionCapacity = 256;
inline constexpr int32_t kLabelListFailed = -1;
inline constexpr int32_t kRunTableFailed = -2;

/// Allocates `capacity` (1 .. 32768) zeroed records and a width x height label image (not cleared).
/// kNoMemory leaves the table empty.
Status region_table_create(MHandle mm, RegionTable* table, int32_t x0, int32_t y0, int32_t width,
                           int32_t height, int32_t stride, int32_t mask_rows, int32_t capacity);
void region_table_free(MHandle mm, RegionTable* table);

/// Labels the pixels of `mask` equal to `foreground` inside the table's area, run by run. With
/// `write_back` the label image ends with the final labels 1 .. count; without it, with the provisional
/// numbers. A failed allocation leaves count negative and the label image as it was.
void label_mask_runs(MHandle mm, RegionTable* table, const uint8_t* mask, Connectivity connectivity,
                     uint8_t foreground, bool write_back);

/// Sets to 255 every 4-connected background component of at most `max_pixels` pixels of a mask of the
/// table's width x height (rows of `width` bytes). kInvalidArgument for a null table.
Status fill_mask_holes(MHandle mm, const RegionTable* table, uint8_t* mask, int32_t max_pixels);

}  // namespace vorta
