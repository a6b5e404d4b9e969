#pragma once

// The network of Calmora's CPU share: a hand-weighted smoother of gamma-encoded colour planes. It
// turns the planes into luma and colour differences, averages them over windows that stop at the
// tile's edges, keeps part of the luma's detail and smooths the colour differences fully, and turns
// the result back. Constant planes pass unchanged; it is not a trained model.

#include <cstdint>

#include "models/builder/net_builder.h"

namespace vorta::models {

/// The model id written into the blobs.
inline constexpr uint64_t kCalmoraSmoothingModel = 0x43534D31;  // "CSM1"

/// The two blobs of the net for planar float input and output of 1 x `channels` x rows x columns:
/// channels 3 (R, G, B) or 4 (R, G, G, B of Bayer cells), for the CPU or, with float activations, the
/// OpenCL backend. With `levels` a second input of the same shape holds the share of the smoothing
/// that each sample takes, from 0 (the input) to 1. An empty net blob when it cannot be built.
const ovra::builder::Blobs& calmoraSmoothingNet(uint32_t channels, uint32_t rows, uint32_t columns,
                                                ovra::BackendId backend = ovra::BackendId::kCpu,
                                                bool levels = false);

}  // namespace vorta::models
