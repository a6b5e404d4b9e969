#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ovra/format/codes.h"

// Turns a graph with weights into the net and parameter blobs of a CPU net. It uses the engine's own
// object constructors, shape inference, OpEnv chooser and memory planner, and supplies what a stored
// block carries beyond them: tensor lifetimes, scratch offsets, the constants' place in the parameter
// blob and the sealing of the block.

namespace vorta::ovra::builder {

/// A tensor of the graph being built.
struct TensorId {
  uint32_t index;
};

/// A constant tensor (weights, bias, slopes): its dims and its bytes in the parameter blob.
struct Constant {
  uint32_t n = 1, c = 1, h = 1, w = 1;
  DType type = DType::kFloat32;
  std::vector<uint8_t> bytes;
};
Constant floats(std::vector<float> values, uint32_t n, uint32_t c = 1, uint32_t h = 1, uint32_t w = 1);

/// One layer: its type, operands and parameter words (written over the type's defaults).
struct LayerSpec {
  uint32_t opType = 0;
  std::vector<TensorId> inputs;
  uint32_t outputs = 1;
  DType outputType = DType::kFloat32;
  uint32_t outputLayout = 0;
  std::vector<Constant> constants;
  std::function<void(uint8_t* record)> params;
};

/// The two blobs of a net, and the workspace its creation needs.
struct Blobs {
  std::vector<uint8_t> net;
  std::vector<uint8_t> param;
  uint32_t workspaceSize = 0;
};

class NetBuilder {
 public:
  explicit NetBuilder(uint64_t modelId = 1) : modelId_(modelId) {}

  /// A net input of the given dims (n, c, h, w) and element type; the caller's buffer has this form.
  TensorId input(uint32_t n, uint32_t c, uint32_t h, uint32_t w, DType type = DType::kFloat32);
  /// A net output that reads `tensor`.
  void output(TensorId tensor);
  /// An op layer; returns its output tensors.
  std::vector<TensorId> layer(LayerSpec spec);

  /// Lays the net out. 0, or the engine's code of the step that failed (with `error` saying which).
  uint32_t build(Blobs& out);
  const std::string& error() const { return error_; }

 private:
  struct Node {
    LayerSpec spec;
    std::vector<TensorId> outputs;
    enum Kind { kInput, kOp, kOutput } kind;
    uint32_t dims[4];
    DType type;
  };
  struct TensorInfo {
    DType type;
    uint32_t layout;
  };
  uint32_t layOut(std::vector<uint8_t>& block, std::vector<uint8_t>& param, Blobs& out);

  uint64_t modelId_;
  std::vector<Node> nodes_;
  std::vector<TensorInfo> tensors_;
  std::string error_;
};

}  // namespace vorta::ovra::builder
