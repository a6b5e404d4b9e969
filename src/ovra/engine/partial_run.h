#pragma once

#include <cstdint>

#include "ovra/format/block.h"

// Partial runs: the forward pass restricted to the op layers between chosen Input layers and chosen
// Output layers. A backward walk from the chosen outputs fills the net's alternate lists, and flag
// bit 7 makes the passes walk them. The walk keeps its stack and sets in the caller's workspace.

namespace vorta::ovra {

/// Bytes of workspace that a partial run of `net` needs (the walk buffers after the first 128).
uint32_t mf_ZelN_PartialRunWorkspace(const Net* net);

/// Builds the alternate lists and switches the net to them: 0; 2 for missing or out-of-range indices
/// or a workspace too small for the walk; 8 when the chosen inputs do not cut every path to the
/// chosen outputs; 101 without dynamic parameters of level 2. A failure leaves the net on the lists
/// it ran before.
uint32_t mf_ZelN_EnablePartialRun(Net* net, const uint32_t* inputs, uint32_t inputCount,
                                  const uint32_t* outputs, uint32_t outputCount);

/// The walk itself, on the caller's stack, visited and required buffers of (inputs + ops + outputs)
/// words each: fills the alternate lists and leaves the flags alone. 0; 2 for missing indices or
/// buffers, more indices than a list holds, or an index past its list; 101 without dynamic parameters
/// of level 2; 8 when a buffer is full or the walk meets a layer without inputs that is no chosen input.
uint32_t mf_ZelN_SetPartialRun(Net* net, const uint32_t* inputs, uint32_t inputCount, const uint32_t* outputs,
                               uint32_t outputCount, uint32_t* stackBuffer, uint32_t* visitedBuffer,
                               uint32_t* requiredBuffer);

/// Gives each alternate list a fresh, empty array of its main list's capacity: 0; 101 without dynamic
/// parameters of level 2. Bit 7 stays as it was: a net switched to its alternate lists stays on them
/// until the next partial run rebuilds them.
uint32_t mf_ZelN_ResetPartialLists(Net* net);

}  // namespace vorta::ovra
