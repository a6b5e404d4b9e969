#pragma once

#include <cstdint>
#include <span>

#include "ovra/core/object_model.h"

// Every layer type of the engine: one LayerDef per type, with its parameter record size, defaults and
// shape rule, plus the base class (id 1) whose head every layer shares.

namespace vorta::ovra::layers {

/// Layer types by number (the OpType of their LayerDef). Types without a name keep their number.
enum class OpType : uint32_t {
  kOutput = 0,
  kInput = 1,
  kConv = 2,
  kPooling = 3,
  kRelu = 4,
  kInnerProduct = 5,
  kSoftmax = 6,
  kPermute = 7,
  kFlatten = 8,
  kConcat = 9,
  kReshape = 10,
  kSigmoid = 11,
  kEltwise = 15,
  kPrelu = 16,
  kSlice = 17,
  kDeConv = 21,
  kScale = 25,
  kRelu6 = 34,
  kInstanceNorm = 35,
  kShuffleChannelConcat = 40,
  kConv3D = 57,
  kExternalOp = 64,
  kPooling3D = 65,
  kUnfixPoint = 67,
};

struct LayerType {
  uint32_t opType;
  uint32_t id;
  uint32_t size;  ///< bytes of a layer object, its 32-byte head included
  const char* name;
  const LayerDef* def;
};

/// The LayerDef of a class id (base class included); null for ids that are not layer classes.
const LayerDef* layerDefById(uint32_t id);
/// The type of a layer-type number; null for numbers without a type (22, above 130). OpType 0 is the
/// Output layer.
const LayerType* layerTypeOf(uint32_t opType);
/// All layer classes, the base class first, then by OpType.
std::span<const LayerType> layerTypes();

}  // namespace vorta::ovra::layers
