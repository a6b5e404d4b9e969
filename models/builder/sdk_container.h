#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/builder/net_builder.h"

// The model container of an external-SDK op: the model data with the names and shapes of its inputs
// and outputs, held by the op as its owned tensor.

namespace vorta::ovra::builder {

struct SdkTensor {
  uint32_t typeWord;  ///< passed to the SDK as it stands
  uint32_t batch, height, width, channels;
  std::string name;
};

struct SdkModel {
  std::vector<uint8_t> data;
  std::string name;
  uint32_t mode = 1;
  uint32_t version = 0x3010;
  std::vector<SdkTensor> inputs, outputs;
};

/// The container's bytes.
std::vector<uint8_t> sdkContainer(const SdkModel& model);

/// An external op of `kind` over `inputs` that runs `model`; its outputs take the model's output
/// shapes and `outputType`.
LayerSpec externalOp(uint32_t kind, const SdkModel& model, std::vector<TensorId> inputs,
                     DType outputType = DType::kFloat32);

}  // namespace vorta::ovra::builder
