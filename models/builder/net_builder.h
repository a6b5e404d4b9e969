#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"

// Turns a graph with weights into the net and parameter blobs of a CPU, OpenCL or Vulkan net. It uses
// the engine's own object constructors, shape inference, OpEnv choosers and memory planners, and
// supplies what a stored block carries beyond them: tensor lifetimes, scratch offsets, the constants'
// place in the parameter blob and the sealing of the block.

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
  int32_t zeroPoint = 0;
  uint32_t layout = 0;  ///< Clamp's upper bounds are a plain vector (2).
  float scale = 1.0f;   ///< 8-bit and int32 values: the real value of one step
};
Constant floats(std::vector<float> values, uint32_t n, uint32_t c = 1, uint32_t h = 1, uint32_t w = 1);

/// One layer: its type, operands and parameter words (written over the type's defaults).
struct LayerSpec {
  uint32_t opType = 0;
  std::vector<TensorId> inputs;
  uint32_t outputs = 1;
  DType outputType = DType::kFloat32;
  uint32_t outputLayout = 0;
  int32_t outputZeroPoint = 0;
  float outputScale = 1.0f;
  std::vector<Constant> constants;
  /// Tensors the layer's operator object names by offset, in its words from 2 on (8-bit Conv per
  /// channel: the multipliers, then the shifts).
  std::vector<Constant> envTensors;
  std::function<void(uint8_t* record)> params;
  /// Conv: keep the cache-blocked class where the engine's chooser gives it, with the weights packed
  /// for its kernel (3x3 stride 1 direct, or Winograd with `winograd`). Without it every Conv keeps
  /// the sliding-window class.
  bool cacheBlocked = false;
  bool winograd = false;
  /// Conv, DeConv, Conv3D and InnerProduct: make the layer 8-bit from float weights and bias (without a
  /// bias, one of zeros per weight row). The builder quantises the weights over their range and the
  /// bias at input scale x weight scale, writes the requantiser's multiplier and shift for
  /// `outputScale`, turns a float pad value into the input's byte for it, and folds the input zero
  /// point into the bias for the operators that take input bytes raw. The input tensor must be 8-bit
  /// with its scale and zero point; `outputType` becomes 8-bit.
  bool quantise = false;
  /// Conv3D: the weight packing its route reads (20, 32, 44 or 45); 0 lets the builder choose. The
  /// weights arrive plain, [output][input of the group][kD][kH][kW].
  uint32_t packing = 0;
  /// Dims (n, c, h, w) of each output, for layers whose type infers none (the external op).
  std::vector<std::array<uint32_t, 4>> outputDims;
};

/// The backend a net is laid out for. An OpenCL net may keep its activations in another type than
/// its callers' buffers (float callers of a half net); its Input and Output layers convert. Nets for
/// the accelerator backends carry the same CPU operators; the DSP and VPU sides run them as CPU nets.
struct Target {
  BackendId backend = BackendId::kCpu;
  DType activations = DType::kNone;  ///< kNone: each tensor keeps its layer's type
  /// Dynamic parameters of level 2, with the workspace that a partial run's walk needs.
  bool partialRuns = false;
};

/// The two blobs of a net, and the workspace its creation needs.
struct Blobs {
  std::vector<uint8_t> net;
  std::vector<uint8_t> param;
  uint32_t workspaceSize = 0;
};

class NetBuilder {
 public:
  explicit NetBuilder(uint64_t modelId = 1, Target target = {}) : modelId_(modelId), target_(target) {}

  /// A net input of the given dims (n, c, h, w), element type and layout code; the caller's buffer and
  /// the input tensor have this form.
  TensorId input(uint32_t n, uint32_t c, uint32_t h, uint32_t w, DType type = DType::kFloat32,
                 int32_t zeroPoint = 0, float scale = 1.0f, Layout layout = Layout::kPlanar);
  /// A five-dimensional net input (n, c, d, h, w) in the 5-D planar layout.
  TensorId input5D(uint32_t n, uint32_t c, uint32_t d, uint32_t h, uint32_t w, DType type = DType::kFloat32,
                   int32_t zeroPoint = 0, float scale = 1.0f);
  /// A net output that reads `tensor`.
  void output(TensorId tensor);
  /// An op layer; returns its output tensors.
  std::vector<TensorId> layer(LayerSpec spec);

  /// The backend the stored block names.
  void backend(BackendId id) { target_.backend = id; }

  /// Lays the net out. 0, or the engine's code of the step that failed (with `error` saying which).
  uint32_t build(Blobs& out);
  const std::string& error() const { return error_; }

 private:
  struct Node {
    LayerSpec spec;
    std::vector<TensorId> outputs;
    enum Kind { kInput, kOp, kOutput } kind;
    uint32_t dims[5];  ///< n, c, h, w, d
    DType type;
    uint32_t layout = 0;
  };
  struct TensorInfo {
    DType type;
    uint32_t layout;
    int32_t zeroPoint;
    float scale;
  };
  uint32_t layOut(std::vector<uint8_t>& block, std::vector<uint8_t>& param, Blobs& out);
  /// The CPU operators, weights packed for the cache-blocked ones, and the memory plan; `scratchAt`
  /// gets the cache-blocked convolutions' shared scratch tensor, 0 for none.
  uint32_t planCpu(Net* net, std::vector<uint8_t>& param, const std::vector<uint32_t>& layerAt,
                   const std::vector<uint32_t>& tensorAt,
                   const std::vector<std::vector<uint32_t>>& envTensorAt, uint32_t* scratchAt);
  uint32_t planOpenCl(Net* net, const std::vector<uint32_t>& layerAt, const std::vector<uint32_t>& tensorAt);
  /// The Vulkan operators and memory plan; the net needs no workspace.
  uint32_t planVulkan(Net* net, const std::vector<uint32_t>& layerAt, const std::vector<uint32_t>& tensorAt,
                      const std::vector<std::vector<uint32_t>>& envTensorAt);
  /// Fuses each ReLU into the Conv or Eltwise that feeds it alone and drops Identity layers, as the
  /// Vulkan backend has neither class.
  uint32_t lowerForVulkan();
  std::vector<size_t> lastUses() const;
  /// Rewrites a spec with `quantise` into its 8-bit form; false (with `deferred_` set) when it has none.
  bool quantiseLayer(LayerSpec& spec);

  uint64_t modelId_;
  Target target_;
  bool lowered_ = false;
  std::vector<Node> nodes_;
  std::vector<TensorInfo> tensors_;
  std::string error_;
  std::string deferred_;  ///< a fault found while the graph was put together, reported by build
};

}  // namespace vorta::ovra::builder
