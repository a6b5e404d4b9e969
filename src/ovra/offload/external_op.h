#pragma once

#include <cstdint>

#include "ovra/core/object_model.h"
#include "ovra/cpu/op_frame.h"

// The external-SDK layer (OpType 64) on the CPU backend: OpEnv class 704 hands the whole sub-model in
// the layer's container to the bridge its kind word names. The bridge's engine lives in a 40-byte
// state slot in the net's workspace.

namespace vorta::ovra {

inline constexpr uint32_t kExternalOpClass = 704;
inline constexpr uint32_t kExternalOpType = 64;
inline constexpr uint32_t kExternalStateBytes = 40;

extern const OpEnvDef kExternalOpDef;
/// The class row the object table and the net builder take (the state slot is the op's scratch).
extern const cpu::CpuClass kExternalOpRow;

/// Starts the op's bridge by the layer's kind; 0 for kinds that need none.
uint32_t mf_ZelN_InitExternalOp(Net* net, uint32_t env, uint32_t layer, const uint32_t* options);
/// Runs the op by its kind.
uint32_t mf_ZelN_ExternalOpForward(Net* net, uint32_t env, uint32_t layer);

/// What the bridges read of one external op.
struct ExternalOp {
  Net* net;
  uint32_t env;
  uint32_t layer;
  /// The engine pointer in the op's state slot.
  void*& engine() const;
  /// The model container, and its size (the owning tensor's first dimension); null when the layer
  /// owns no tensor.
  const uint8_t* container() const;
  uint32_t containerSize() const;
  /// The layer's k-th input or output tensor record; null past the lists.
  struct Tensor* input(uint32_t k) const;
  struct Tensor* output(uint32_t k) const;
  uint32_t inputCount() const;
  uint32_t outputCount() const;
};

/// True when the container's version and magic are ours.
bool externalContainerFits(const uint8_t* container, uint32_t size);

/// True when the layer's container fits and holds as many input and output records as the layer has
/// inputs and outputs: the records are read by position against the layer's lists.
bool externalRecordsMatch(const ExternalOp& op);

/// The options record when it is at least 16 bytes, else null.
const uint32_t* externalOptions(const uint32_t* options);

}  // namespace vorta::ovra
