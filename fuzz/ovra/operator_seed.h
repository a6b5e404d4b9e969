#pragma once

#include "models/builder/net_builder.h"

// The third and fourth seed nets of the blob fuzzer: float chains through the element-wise, shape and
// normalising operators, and through the resamplers, crops and the detection head.

namespace vorta::ovra::fuzz {

builder::Blobs operatorChain();
builder::Blobs resampleChain();

/// The fourth and fifth: float or 8-bit convolutions of the cache-blocked class (Winograd, depthwise
/// stride 2, 1x1 and 3x3 stride 2) with their packed weights and shared scratch tensor.
builder::Blobs cacheBlockedChain(bool bytes);

/// The sixth: max pooling with its mask, unpooling, MatMul by a constant and an InnerProduct.
builder::Blobs poolingProductChain();

/// The seventh and eighth: float or 8-bit 3-D convolutions over every weight packing (plain, grouped
/// four-channel tiles, Winograd, column matrix) and pad mode; the 8-bit one quantised by the builder.
builder::Blobs conv3dChain(bool bytes);

}  // namespace vorta::ovra::fuzz
