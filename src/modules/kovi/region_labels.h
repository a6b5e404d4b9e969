#pragma once

// Labelling of 8-connected regions of an 8-bit plane, in two raster passes over a union-find table.
// The sky, face and portrait modules all label their masks through it.

#include <cstdint>

namespace vorta {

enum class RegionRule : int32_t {
  kSameValue,  ///< neighbours join when their values are equal; pixels of the ignored value stay 0
  kNonzero,    ///< every nonzero pixel is foreground; zero pixels stay 0
};

/// Bytes of the scratch table that a plane of `pixels` needs.
inline constexpr int64_t regionLabelScratchBytes(int64_t pixels) { return (pixels + 1) * 4; }

/// Writes a label per pixel into `labels` (`width` x `height`, pitch `width`): regions are numbered
/// 1, 2, ... in the order of their first pixel in raster order, 0 for pixels outside every region.
/// `ignored` is the value that belongs to no region under kSameValue (-1: none). Returns the number
/// of regions. `scratch` holds regionLabelScratchBytes(width * height) bytes. `provisional`, when
/// given, receives the number of labels the raster pass opened: one per pixel with no labelled
/// neighbour to its left or in the row above.
int32_t LabelRegions8(const uint8_t* plane, int64_t pitch, int32_t width, int32_t height, RegionRule rule,
                      int32_t ignored, int32_t* labels, int32_t* scratch, int32_t* provisional = nullptr);

}  // namespace vorta
