#pragma once

#include <cstddef>
#include <cstdint>

#include "ovra/format/lists.h"

namespace vorta::ovra {

/// The 32-byte head of every layer object; the type's parameters follow from byte 32.
struct LayerHead {
  uint32_t typeWord;  ///< class tag, or table index after the first lookup
  uint32_t opEnv;     ///< offset of the layer's OpEnv object, 0 = none
  IndexList outputs;
  IndexList inputs;
  IndexList constants;  ///< tensors the layer owns (weights, bias, slopes); freed with the layer
};
static_assert(offsetof(LayerHead, outputs) == 8);
static_assert(offsetof(LayerHead, inputs) == 16);
static_assert(offsetof(LayerHead, constants) == 24);
static_assert(sizeof(LayerHead) == 32);

inline constexpr uint32_t kLayerHeadSize = sizeof(LayerHead);

/// The Input and Output layers' description of the caller's buffer.
struct LayerIo {
  LayerHead head;
  uint64_t data;           ///< caller's data address, 0 = none
  uint32_t dataType;       ///< DType of the caller's elements
  uint32_t layout;         ///< Layout of the caller's buffer
  uint32_t extents[5];     ///< rounding quanta e0..e3 (the fifth is compared but used by no formula)
  uint32_t dims[5];        ///< n, c, h, w, d
  uint32_t reserved88[2];  ///< Input only, as are the two fields below
  float scale;
  int32_t zeroPoint;
};
static_assert(offsetof(LayerIo, data) == 32);
static_assert(offsetof(LayerIo, dataType) == 40);
static_assert(offsetof(LayerIo, layout) == 44);
static_assert(offsetof(LayerIo, extents) == 48);
static_assert(offsetof(LayerIo, dims) == 68);
static_assert(offsetof(LayerIo, scale) == 96);
static_assert(offsetof(LayerIo, zeroPoint) == 100);
static_assert(sizeof(LayerIo) == 104);

inline constexpr uint32_t kInputLayerSize = 104;
inline constexpr uint32_t kOutputLayerSize = 88;

/// An OpEnv object starts with its type word; operators with a scratch area keep its offset (from the
/// workspace base after create) and capacity in the next two words.
struct OpEnvHead {
  uint32_t typeWord;
  uint32_t scratchOffset;
  uint32_t scratchSize;
};
static_assert(sizeof(OpEnvHead) == 12);

}  // namespace vorta::ovra
