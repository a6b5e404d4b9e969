#pragma once

// A net block laid out by hand around one layer: its parameter words, its input, output and constant
// tensors (constants in a parameter blob), an OpEnv and a workspace. Operators run on it through
// their slots, without a builder.

#include <cstdint>
#include <cstring>
#include <vector>

#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"

namespace vorta::ovra::testing {

class LayerBlock {
 public:
  static constexpr uint32_t kLayerAt = 256, kEnvAt = 512, kListsAt = 576, kTensorsAt = 704, kBytes = 2048;
  static constexpr uint32_t kMaxTensors = 12, kListBytes = 32, kDefaultWorkspace = 1 << 18;

  explicit LayerBlock(uint32_t revision = kEngineBuild, uint32_t workspaceBytes = kDefaultWorkspace)
      : bytes_(kBytes / 8), workspace_(workspaceBytes + 16) {
    header().buildNo = revision;
    header().blockSize = kBytes;
    header().workspaceBase =
        ((reinterpret_cast<uintptr_t>(workspace_.data()) + 15) & ~uintptr_t{15}) - kBaseBias;
    header().workspaceSize = workspaceBytes;
    head().opEnv = kEnvAt;
    // Scratch words 1, 3, 4 and 6 at quarters of the workspace, size words 2, 5 and 7 a quarter each.
    const uint32_t kQuarter = workspaceBytes / 4;
    env()[1] = kBaseBias;
    env()[3] = kBaseBias + kQuarter;
    env()[4] = kBaseBias + 2 * kQuarter;
    env()[6] = kBaseBias + 3 * kQuarter;
    for (const uint32_t w : {2, 5, 7}) env()[w] = kQuarter;
  }

  Net* net() { return reinterpret_cast<Net*>(bytes_.data()); }
  /// The workspace's first byte (OpEnv offset kBaseBias) and its size.
  uint8_t* workspace() { return reinterpret_cast<uint8_t*>(header().workspaceBase + kBaseBias); }
  uint32_t workspaceBytes() { return header().workspaceSize; }
  NetHeader& header() { return *reinterpret_cast<NetHeader*>(net()); }
  LayerHead& head() { return *reinterpret_cast<LayerHead*>(net() + kLayerAt); }
  uint32_t* env() { return reinterpret_cast<uint32_t*>(net() + kEnvAt); }
  uint8_t* layerBytes() { return net() + kLayerAt; }
  template <class T>
  void word(uint32_t byte, T value) {
    std::memcpy(layerBytes() + byte, &value, sizeof value);
  }

  /// A float tensor over caller data, planes rounded to `planeQuantum`.
  Tensor& addInput(uint32_t n, uint32_t c, uint32_t h, uint32_t w, void* data, DType type = DType::kFloat32) {
    return add(head().inputs, 0, n, c, h, w, data, type);
  }
  Tensor& addOutput(uint32_t n, uint32_t c, uint32_t h, uint32_t w, void* data,
                    DType type = DType::kFloat32) {
    return add(head().outputs, 1, n, c, h, w, data, type);
  }
  /// A constant of `count` values (any element type) copied into the parameter blob.
  template <class T>
  Tensor& addConstant(const std::vector<T>& values, DType type = DType::kFloat32,
                      Layout layout = Layout::kPlanar) {
    const uint32_t offset = static_cast<uint32_t>(params_.size());
    params_.resize(params_.size() + (values.size() * sizeof(T) + 15) / 16 * 16);
    std::memcpy(params_.data() + offset, values.data(), values.size() * sizeof(T));
    Tensor& t = add(head().constants, 2, 1, static_cast<uint32_t>(values.size()), 1, 1, nullptr, type);
    t.dataRef = kBaseBias + offset;
    t.layout = static_cast<uint32_t>(layout);
    header().paramSize = static_cast<uint32_t>(params_.size());
    return t;
  }

  /// A tensor in no list (an operator object names it by offset) over values in the parameter blob.
  template <class T>
  uint32_t addLoose(const std::vector<T>& values, DType type) {
    const uint32_t offset = static_cast<uint32_t>(params_.size());
    params_.resize(params_.size() + (values.size() * sizeof(T) + 15) / 16 * 16);
    std::memcpy(params_.data() + offset, values.data(), values.size() * sizeof(T));
    const uint32_t at = kTensorsAt + count_++ * kTensorSize;
    Tensor& t = *reinterpret_cast<Tensor*>(net() + at);
    t.dataType = static_cast<uint32_t>(type);
    t.n = t.h = t.w = t.d = 1;
    t.c = static_cast<uint32_t>(values.size());
    t.dataRef = kBaseBias + offset;
    header().paramSize = static_cast<uint32_t>(params_.size());
    return at;
  }

  /// The CPU net's shared scratch tensor: `bytes` of its own, named by the header word that the
  /// cache-blocked operators read, with the dynamic-mode flag they require.
  Tensor& addScratchTensor(uint32_t bytes) {
    scratch_.assign(bytes + 16, 0);
    const uint32_t at = kTensorsAt + count_++ * kTensorSize;
    Tensor& t = *reinterpret_cast<Tensor*>(net() + at);
    t.dataType = static_cast<uint32_t>(DType::kUint8);
    for (uint32_t& e : t.extents) e = 1;
    t.n = t.h = t.w = t.d = 1;
    t.c = bytes;
    t.refCount = 1;
    t.data = (reinterpret_cast<uintptr_t>(scratch_.data()) + 15) & ~uintptr_t{15};
    header().dynParamSize = at;
    header().flags |= kDynamicParams;
    header().dynLevel = 1;
    return t;
  }

  template <class Forward>
  uint32_t run(Forward forward) {
    header().paramBase = reinterpret_cast<uintptr_t>(params_.data()) - kBaseBias;
    return forward(net(), kEnvAt, kLayerAt);
  }

  static constexpr uint32_t kPlaneQuantum = 4;
  static constexpr uint32_t kRowQuantum = 8;

 private:
  Tensor& add(IndexList& list, uint32_t which, uint32_t n, uint32_t c, uint32_t h, uint32_t w, void* data,
              DType type) {
    const uint32_t at = kTensorsAt + count_++ * kTensorSize;
    Tensor& t = *reinterpret_cast<Tensor*>(net() + at);
    t.dataType = static_cast<uint32_t>(type);
    for (uint32_t& e : t.extents) e = 1;
    t.extents[1] = kPlaneQuantum;
    t.extents[3] = kRowQuantum;
    t.n = n, t.c = c, t.h = h, t.w = w, t.d = 1;
    t.scale = 1.0f;
    t.data = reinterpret_cast<uintptr_t>(data);
    // Lists of more than one entry live in their own array.
    uint32_t* array = reinterpret_cast<uint32_t*>(net() + kListsAt + which * kListBytes);
    array[list.count] = at;
    ++list.count;
    list.valueOrOffset = list.count == 1 ? at : kListsAt + which * kListBytes;
    return t;
  }

  std::vector<uint64_t> bytes_;
  std::vector<uint8_t> workspace_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> params_ = std::vector<uint8_t>(16);
  uint32_t count_ = 0;
};

}  // namespace vorta::ovra::testing
