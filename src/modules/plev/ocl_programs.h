#pragma once

// The device layer's 72 programs: program i holds kernel i under its name, built with its own options
// after the layer's common ones. This machine builds the kernels from source, so a program's name
// says which kernel of the sources it is, and its options go with the build of that kernel.

#include <array>

namespace vorta::plev {

inline constexpr int kOclProgramCount = 72;
inline constexpr int kOclProgramNameBytes = 128;

struct OclProgram {
  char name[kOclProgramNameBytes];  ///< zero-padded
  const char* options;              ///< the program's own options: " " for none
};

extern const std::array<OclProgram, kOclProgramCount> kOclPrograms;

/// Indices of the programs whose names the layer's code looks up.
enum OclProgramIndex : int {
  kPrgResizeArea = 35,
  kPrgResizeLn = 46,
  kPrgWarpDiff = 49,
  kPrgBox7x7Step1 = 50,
  kPrgBox7x7Step2 = 51,
  kPrgFusion25 = 53,
  kPrgLuminary0 = 55,
  kPrgLuminary1 = 57,
  kPrgLuminary2 = 62,
  kPrgFusionNew = 63,
  kPrgFusionNewRaw = 64,
  kPrgDemosaicPpgRggb = 65,
  kPrgDemosaicPpgGrbg = 66,
  kPrgLuminaryRaw = 68,
  kPrgFusionNewRaw2 = 69,
  kPrgWarpRaw1 = 70,
  kPrgBox0_7x7Step3 = 71,
  kPrgLuminary = 1,
};

}  // namespace vorta::plev
