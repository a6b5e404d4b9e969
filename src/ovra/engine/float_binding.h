#pragma once

// Binding a created net's tensor to a caller's float32 buffer: the steps every in-tree user of a net
// takes for each input and output.

#include "ovra/engine/zeln.h"
#include "ovra/format/codes.h"

namespace vorta::ovra {

enum class NetSide { kInput, kOutput };

/// Binds tensor `index` on `side` to `data` as float32 in `layout` with extents {1, 1, 1, 1}; when `dims`
/// is given, also sets those five dims. The calls only record the binding, so none of them can fail on a
/// created net with that tensor.
inline void bindFloat(ZelN_Net* net, NetSide side, uint32_t index, uint32_t layout, float* data,
                      const uint32_t* dims = nullptr) {
  constexpr uint32_t kUnitExtents[4] = {1, 1, 1, 1};
  constexpr auto kFloat = static_cast<uint32_t>(DType::kFloat32);
  if (side == NetSide::kInput) {
    if (dims != nullptr) ZelN_SetInputDims(net, index, dims);
    ZelN_SetInputLayout(net, index, layout);
    ZelN_SetInputExtents(net, index, kUnitExtents);
    ZelN_SetInputDataType(net, index, kFloat);
    ZelN_SetInputData(net, index, data);
  } else {
    if (dims != nullptr) ZelN_SetOutputDims(net, index, dims);
    ZelN_SetOutputLayout(net, index, layout);
    ZelN_SetOutputExtents(net, index, kUnitExtents);
    ZelN_SetOutputDataType(net, index, kFloat);
    ZelN_SetOutputData(net, index, data);
  }
}

}  // namespace vorta::ovra
