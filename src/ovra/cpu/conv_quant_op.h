#pragma once

#include "ovra/cpu/op_frame.h"

// The 8-bit path of the CPU convolution class, entered from its forward step after the data-type test.

namespace vorta::ovra::cpu {

/// Words of the convolution OpEnv.
enum ConvEnvWord : uint32_t {
  kConvWorkspaceOffset = 1,   ///< the op's scratch, from the workspace base once create has run
  kConvMultiplierTensor = 2,  ///< 8-bit, per channel: the tensor of requantisation multipliers
  kConvShiftTensor = 3,       ///< 8-bit, per channel: the tensor of right shifts
  kConvWorkspaceBytes = 4,    ///< the scratch's size
};

uint32_t quantConvForward(const OpView& op);

/// Workspace bytes the 8-bit path needs for the layer at its current shapes.
uint64_t quantConvScratchBytes(const OpView& op);

}  // namespace vorta::ovra::cpu
