#pragma once

#include <cstdint>

#include "ovra/offload/backend_records.h"

// The CPU backend (id 2): its net operations, its device record and its OpEnv chooser.

namespace vorta::ovra {

extern const NetOps kCpuNetOps;
extern const DeviceOps kCpuDeviceOps;

/// The engine-allocated workspace of a net (flag bit 5): taken for the header's size (none for 0;
/// false when the heap fails) and given back.
bool takeOwnWorkspace(Net* net);
void releaseOwnWorkspace(Net* net);

/// Chooses the CPU OpEnv class of one layer by its type and output data types, sets the outputs'
/// alignment words and creates the OpEnv (0; 1 when no class fits; 2 for layer 0 or a layer that
/// already has one).
uint32_t ZelN_GenerateOpEnv_CPU(DeviceCtx* ctx, Net* net, uint32_t layer);

/// The CPU class id the chooser picks for an OpType and output type, without touching a net; 0 for
/// none. `fiveD` selects the 5-D column.
uint32_t cpuClassFor(uint32_t opType, uint32_t outputType, bool fiveD);

}  // namespace vorta::ovra
