#pragma once

#include <cstdint>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"

// The two tables every backend is reached through: the net-operations record that the C interface
// jumps through, and the device record that the graph core calls for backend-specific steps.

namespace vorta::ovra {

struct Tensor;

struct NetOps {
  uint32_t (*create)(Net** out, Net* net, uint32_t netBufferSize, const void* param, uint32_t paramSize,
                     void* workspace, uint32_t workspaceSize, uint64_t option);
  uint32_t (*forward)(Net* net, uint64_t runOptions);
  uint32_t (*destroy)(Net* net);
  void (*setInputData)(Net* net, uint32_t index, uint64_t address);
  void (*getInputTensor)(Net* net, uint32_t index, uint64_t* out);
  uint32_t (*setInputDims)(Net* net, uint32_t index, const uint32_t* dims);
  void (*setInputExtents)(Net* net, uint32_t index, const uint32_t* v);
  void (*setInputDataType)(Net* net, uint32_t index, uint32_t type);
  void (*setInputLayout)(Net* net, uint32_t index, uint32_t layout);
  float (*inputScale)(Net* net, uint32_t index);
  uint32_t (*inputZeroPoint)(Net* net, uint32_t index);
  void (*setOutputData)(Net* net, uint32_t index, uint64_t address);
  void (*getOutputTensor)(Net* net, uint32_t index, uint64_t* out);
  void (*setOutputDims)(Net* net, uint32_t index, const uint32_t* dims);
  void (*setOutputExtents)(Net* net, uint32_t index, const uint32_t* v);
  void (*setOutputDataType)(Net* net, uint32_t index, uint32_t type);
  void (*setOutputLayout)(Net* net, uint32_t index, uint32_t layout);
  float (*outputScale)(Net* net, uint32_t index);
  uint32_t (*outputZeroPoint)(Net* net, uint32_t index);
  uint32_t (*reserved)(Net* net, uint64_t argument);
  uint32_t (*createOwnWorkspace)(Net** out, Net* net, uint32_t netBufferSize, const void* param,
                                 uint32_t paramSize, uint64_t option);
  uint32_t (*getInputDims)(Net* net, uint32_t index, uint32_t* out, uint32_t capacity);
  uint32_t (*getOutputDims)(Net* net, uint32_t index, uint32_t* out, uint32_t capacity);
  uint32_t (*infoQuery)(const void* header, uint32_t key);
  uint32_t (*setNetParam)(Net* net, uint32_t id, const void* value, uint32_t type);
  uint32_t (*attachDynamicBlock)(Net* net, void* block, uint64_t argument);
  uint32_t (*dynamicExchange)(Net* net, void* block);
  uint32_t (*endDynamicForward)(Net* net);
  uint32_t (*setDynamicValue)(Net* net, uint32_t value);
  uint32_t (*partialRun)(Net* net, const uint32_t* inputs, uint32_t inputCount, const uint32_t* outputs,
                         uint32_t outputCount);
  uint32_t (*version)(uint8_t out[16]);
};

/// The entries of the two slots a backend refuses: the reserved slot and, for a backend that runs in
/// the caller's workspace or none, create with a workspace of its own.
inline uint32_t refuseReserved(Net*, uint64_t) { return kZelNUnsupported; }
inline uint32_t refuseOwnWorkspace(Net**, Net*, uint32_t, const void*, uint32_t, uint64_t) {
  return kZelNUnsupported;
}

struct DeviceCtx;

struct DeviceOps {
  DeviceCtx* (*getContext)();
  uint32_t (*init)(DeviceCtx* ctx);
  void (*release)(DeviceCtx* ctx, Net* net);  ///< drops the net's hold on the device
  uint32_t (*bindTensor)(DeviceCtx* ctx, Net* net, uint32_t tensor);
  void (*unbindTensor)(DeviceCtx* ctx, Net* net, uint32_t tensor);
  uint32_t (*createMemPlan)(DeviceCtx* ctx, Net* net, uint32_t* out);
  uint32_t (*generateOpEnv)(DeviceCtx* ctx, Net* net, uint32_t layer);
  uint32_t (*beforeForward)(DeviceCtx* ctx, Net* net, uint64_t argument);
  uint32_t (*afterForward)(DeviceCtx* ctx, Net* net);
};

/// One static context per device record, shared by every net of that backend.
struct DeviceCtx {
  uint64_t record;  ///< address of the DeviceOps
  uint32_t backendId;
};

}  // namespace vorta::ovra
