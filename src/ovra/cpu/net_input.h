#pragma once

#include "ovra/cpu/op_frame.h"

namespace vorta::ovra::cpu {

/// The Input layer's OpEnv: 36 bytes. Words 2-3 keep the tensor's own data address while the tensor
/// is bound to the caller's buffer, so that a later run that cannot bind writes into the net's
/// memory again, not into a buffer the caller has moved on from.
struct InputEnv {
  uint32_t typeWord;
  uint32_t bound;
  uint64_t ownData;
  uint32_t reserved[4];
};
static_assert(sizeof(InputEnv) == 32);
inline constexpr uint32_t kIoEnvSize = 36;

uint32_t inputForward(Net* net, uint32_t env, uint32_t layer);
uint32_t outputReshape(Net* net, uint32_t env, uint32_t layer);
uint32_t outputForward(Net* net, uint32_t env, uint32_t layer);

}  // namespace vorta::ovra::cpu
