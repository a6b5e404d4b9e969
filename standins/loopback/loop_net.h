#pragma once

#include <cstdint>
#include <vector>

#include "ovra/engine/zeln.h"

// A net handed to a loopback library, run on its private CPU engine: both blobs are copied, the copy
// of the block is named a CPU net (the builder gives accelerator nets CPU operators) and created with
// a workspace of its own.

namespace vorta::loopback {

class LoopNet {
 public:
  LoopNet() = default;
  ~LoopNet();
  LoopNet(const LoopNet&) = delete;
  LoopNet& operator=(const LoopNet&) = delete;

  /// The engine's creation result.
  uint32_t load(const void* netBlob, uint32_t netLength, const void* paramBlob, uint32_t paramLength);

  ZelN_Net* net() const { return net_; }
  uint32_t inputCount() const { return inputs_; }
  uint32_t outputCount() const { return outputs_; }
  /// The data type of each output as the stored net gives it.
  uint32_t storedOutputType(uint32_t index) const { return outputTypes_[index]; }
  /// Bytes of an input or output buffer at the net's current shapes and stored types.
  uint64_t inputBytes(uint32_t index) const;
  uint64_t outputBytes(uint32_t index) const;
  /// One forward pass over the given buffers, one per input and output.
  uint32_t run(void* const* inputs, void* const* outputs);

 private:
  std::vector<uint64_t> block_;
  std::vector<uint8_t> param_;
  std::vector<uint8_t> workspace_;
  std::vector<uint32_t> inputTypes_, outputTypes_;
  ZelN_Net* net_ = nullptr;
  uint32_t inputs_ = 0, outputs_ = 0;
};

}  // namespace vorta::loopback
