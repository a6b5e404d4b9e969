#pragma once

#include "ovra/cpu/op_frame.h"

// Softmax on the CPU along the channels, the columns or the rows: float through the vector
// exponential, 8-bit through the layer's table of exponentials and a fixed-point normalisation.

namespace vorta::ovra::cpu {

inline constexpr uint32_t kSoftmaxEnvSize = 44;
extern const OpEnvDef kSoftmaxDef;
/// The workspace the layer's max and sum buffers take in a net that plans them (0: none), and where
/// they go in the OpEnv: word 1 the max buffer, word 2 the sum buffer.
uint32_t softmaxScratchBytes(const Net* net, uint32_t layer);
void placeSoftmaxBuffers(Net* net, uint32_t env, uint32_t layer, uint32_t start);

}  // namespace vorta::ovra::cpu
