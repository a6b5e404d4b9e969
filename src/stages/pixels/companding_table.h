#pragma once

// Sign-symmetric lookup tables over signed 16-bit RAW samples: the logarithmic companding that the
// RAW denoise works on, and its inverse.

#include <cstdint>
#include <vector>

#include "runtime/base/status.h"
#include "stages/raw/raw_image.h"

namespace vorta {

/// Entries of the 14-bit companding tables.
inline constexpr int kCompandingEntries = 16384;

/// The 14-bit log table L[i] = 16383 log2(1 + 5 i / 16383) / log2 6 and its inverse
/// E[j] = (2^(j log2 6 / 16383) - 1) / 5 x 16383, rounded.
struct CompandingTables {
  std::vector<uint16_t> log;
  std::vector<uint16_t> exp;
};
/// The same over 2^bits entries (15 for the low frame of the bracket), the last entry mapping to itself.
CompandingTables build_log_exp_tables(int bits = 14);

/// Maps every sample v of the frame in place: v >= 0 becomes table[v], v < 0 becomes -table[-v];
/// magnitudes beyond the table are looked up at its last entry. kInvalidArgument (logged, frame
/// untouched) for a missing table or frame.
Status apply_table(_tag_RAWImage& frame, const uint16_t* table, int entries);

}  // namespace vorta
