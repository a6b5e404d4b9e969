#pragma once

// The algorithms behind our HTP networks, one row each. A network's blob names its row.

#include <cstdint>

#include "bayer_merge.h"
#include "edge_preserving_denoise.h"
#include "runtime/platform/htp_model.h"

namespace vorta::htp {

/// What one execution context keeps between calls.
struct ContextScratch {
  BayerMergeScratch merge;
};

/// Computes the output tensor's data from the input's; both have the network's shape.
using AlgorithmRun = void (*)(const HtpModelDescriptor& model, const void* in, void* out,
                              ContextScratch& scratch);

struct AlgorithmRow {
  HtpAlgorithm algorithm;
  uint32_t channels;     // the channel count the algorithm takes; 0 for any
  uint32_t elementSize;  // likewise, in bytes
  AlgorithmRun run;
  uint32_t outputChannels = 0;  // the output's channel count when it differs from the input's
};

/// The row of an algorithm, or null.
const AlgorithmRow* findAlgorithm(HtpAlgorithm algorithm);

}  // namespace vorta::htp
