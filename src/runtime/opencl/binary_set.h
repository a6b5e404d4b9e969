#pragma once

// The GPU programs of a stage come in sets made for one GPU family each. The choice of a set by the
// device's vendor and version text is kept apart from the build, so that a device whose family has
// a set is known before anything is compiled; this machine builds every program from source.

#include <cstdint>
#include <string_view>

namespace vorta::cl {

enum class BinarySet : uint8_t { kNone, kA, kB, kC, kD };

/// The HDR stages' set: A for the newest Qualcomm GPUs and every Qualcomm GPU not in B, B for the
/// older Qualcomm GPUs, C and D for two ARM driver releases, none otherwise.
BinarySet hdrBinarySet(int32_t vendor, std::string_view version);

/// The multi-frame engine's set: as the HDR one, with its own Qualcomm list and a third ARM release.
BinarySet plevBinarySet(int32_t vendor, std::string_view version);

}  // namespace vorta::cl
