// A burst and its truth as files, for replaying a shot outside the process:
//   burst.json          the shot: sizes, format, colour matrix, faces, and per frame its plane's file, EV
//                       and raw info (gains, black levels, white balance, lens-shading grids); the truth's
//                       reference, motions and files
//   frame_<i>.raw       frame i's plane: height rows of pitch bytes, 16-bit little-endian samples
//   truth_radiance.pfm  the scene radiance in EV 0 whites (colour PFM: R, G, B floats, rows bottom-up)
//   motion_<i>.pgm      frame i's motion mask (8-bit PGM)
#pragma once

#include "simulator/burst.h"

#include <filesystem>

namespace vorta::sim {

/// Writes the files above into `folder`, which must exist. Throws std::runtime_error when a file
/// cannot be written.
void writeBurstFiles(const Burst& burst, const std::filesystem::path& folder);

}  // namespace vorta::sim
