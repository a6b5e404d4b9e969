#pragma once

#include <cstdint>

#include "ovra/format/block.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/tensor.h"

// What an operator of any backend sees of its layer: the net block, its OpEnv object and its layer
// record, found by u32 offsets as the graph core passes them to the operator's slots.

namespace vorta::ovra {

class LayerView {
 public:
  LayerView(Net* net, uint32_t env, uint32_t layer) : net_(net), env_(env), layer_(layer) {}

  Net* net() const { return net_; }
  LayerHead& head() const { return *at<LayerHead>(net_, layer_); }
  uint32_t layerOffset() const { return layer_; }
  /// The layer record as its class's parameter record.
  template <class Record>
  Record& params() const {
    return *at<Record>(net_, layer_);
  }
  /// Word k of the layer record.
  uint32_t layerWord(uint32_t k) const { return at<uint32_t>(net_, layer_)[k]; }
  /// The words of the OpEnv object.
  uint32_t* words() const { return at<uint32_t>(net_, env_); }
  /// A pointer that a backend keeps as a u64 in OpEnv words k and k + 1, which need not be 8-aligned.
  template <class T>
  T* handle(uint32_t k) const {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(load<uint64_t>(words(), 4 * k)));
  }
  template <class T>
  void setHandle(uint32_t k, T* p) const {
    store<uint64_t>(words(), 4 * k, reinterpret_cast<uintptr_t>(p));
  }

  uint32_t inputCount() const { return head().inputs.count; }
  uint32_t outputCount() const { return head().outputs.count; }
  uint32_t constantCount() const { return head().constants.count; }
  /// Tensor i of a list; null when the list is shorter.
  Tensor* input(uint32_t i = 0) const { return tensorOf(head().inputs, i); }
  Tensor* output(uint32_t i = 0) const { return tensorOf(head().outputs, i); }
  Tensor* constant(uint32_t i = 0) const { return tensorOf(head().constants, i); }
  Tensor* tensorOf(const IndexList& list, uint32_t i) const {
    return i < list.count ? at<Tensor>(net_, listAt(net_, list, i)) : nullptr;
  }

 private:
  Net* net_;
  uint32_t env_;
  uint32_t layer_;
};

}  // namespace vorta::ovra
