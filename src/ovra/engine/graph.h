#pragma once

#include <cstdint>

#include "ovra/format/block.h"

// The backend-independent passes over a net's layer lists: binding and creation at net creation,
// teardown at destruction, the change flags that make shape inference and reshaping run only after
// the caller changed something, the forward pass and the table of dynamic parameters.

namespace vorta::ovra {

/// The Input layer at `index` of the inputs list, or the Output layer of the outputs list; 0 when
/// out of range.
uint32_t mf_ZelN_InputAt(const Net* net, uint32_t index);
uint32_t mf_ZelN_OutputAt(const Net* net, uint32_t index);

// Accessors of one Input or Output layer by offset; offset 0 does nothing. Setters mark bit 0
// (inputs) or bit 1 (outputs) when a value changes.
void mf_ZelN_Net_SetInputData(Net* net, uint32_t layer, uint64_t address);
void mf_ZelN_Net_GetInputTensor(Net* net, uint32_t layer, uint64_t* out);
uint32_t mf_ZelN_Net_GetInputDims(Net* net, uint32_t layer, uint32_t* out, uint32_t capacity);
void mf_ZelN_Net_SetInputDims(Net* net, uint32_t layer, const uint32_t* dims);
void mf_ZelN_Net_SetInputExtents(Net* net, uint32_t layer, const uint32_t* v);
void mf_ZelN_Net_SetInputDataType(Net* net, uint32_t layer, uint32_t type);
void mf_ZelN_Net_SetInputLayout(Net* net, uint32_t layer, uint32_t layout);
uint64_t mf_ZelN_Net_GetInputData(const Net* net, uint32_t layer);
void mf_ZelN_Net_SetOutputData(Net* net, uint32_t layer, uint64_t address);
void mf_ZelN_Net_GetOutputTensor(Net* net, uint32_t layer, uint64_t* out);
void mf_ZelN_Net_SetOutputDims(Net* net, uint32_t layer, const uint32_t* dims);
void mf_ZelN_Net_SetOutputExtents(Net* net, uint32_t layer, const uint32_t* v);
void mf_ZelN_Net_SetOutputDataType(Net* net, uint32_t layer, uint32_t type);
void mf_ZelN_Net_SetOutputLayout(Net* net, uint32_t layer, uint32_t layout);
uint64_t mf_ZelN_Net_GetOutputData(const Net* net, uint32_t layer);
uint64_t mf_ZelN_GetInputDataAt(const Net* net, uint32_t index);
uint64_t mf_ZelN_GetOutputDataAt(const Net* net, uint32_t index);

/// A backend's test of the freshly inferred shapes, run by the reshape pass before the OpEnvs'
/// reshape (the CPU backend refuses shapes that outgrow its memory plan).
using ShapeCheck = uint32_t (*)(Net* net);

/// Reshapes first (through the backend's `check`, which a forward pass would run too: a reshape that
/// skipped it would clear bit 2 and let the next pass run unchecked shapes), ignoring the result.
uint32_t mf_ZelN_Net_GetOutputDims(Net* net, uint32_t layer, uint32_t* out, uint32_t capacity,
                                   ShapeCheck check = nullptr);

// Passes: 0 or the first failing slot's result.
uint32_t mf_ZelN_InferShapes(Net* net);
uint32_t mf_ZelN_Reshape(Net* net, ShapeCheck check = nullptr);
uint32_t mf_ZelN_BindTensors(Net* net);
uint32_t mf_ZelN_CreateOpEnvs(Net* net);
uint32_t mf_ZelN_UnbindTensors(Net* net);
uint32_t mf_ZelN_DestroyOpEnvs(Net* net);
uint32_t mf_ZelN_ClearIoPointers(Net* net);

/// Where a resumable forward pass stands.
struct ForwardState {
  uint32_t position;   ///< next layer of the current list
  uint32_t listIndex;  ///< 0 Input layers, 1 op layers, 2 Output layers
  uint32_t phase;      ///< 0 not started, 1 running, above 1 nothing to do
  uint32_t stopRequest;
};
struct ForwardCallback {
  void (*progress)(ForwardState* state);
};

uint32_t mf_ZelN_ForwardPass(Net* net, uint64_t runOptions);
/// Which lists a pass walks: the partial-run ones when the net asks for them, or always the main ones
/// (the CPU backend).
enum class PassLists { kFollowing, kMain };
uint32_t mf_ZelN_ForwardPassResumable(Net* net, uint64_t runOptions, ForwardState* state,
                                      const ForwardCallback* callback, ShapeCheck check = nullptr,
                                      PassLists which = PassLists::kFollowing);
uint32_t mf_ZelN_PreForward(Net* net, uint64_t argument);
uint32_t mf_ZelN_PostForward(Net* net);
uint32_t mf_ZelN_GenerateOpEnvs(Net* net);
uint32_t mf_ZelN_RebindPlanTensors(Net* net);
uint32_t mf_ZelN_FreeGraph(Net* net);

// Dynamic parameters (no effect unless flag bit 28 is set).
uint32_t mf_ZelN_AddParamId(Net* net, uint32_t id);
void mf_ZelN_AddParamValue(Net* net, uint32_t valueOffset);
void mf_ZelN_AddOpLayer(Net* net, uint32_t layer);
uint32_t mf_ZelN_Net_GetParamOffset(Net* net, uint32_t id);
void mf_ZelN_Net_SetParam(Net* net, uint32_t id, const void* value, uint32_t type);
uint32_t mf_ZelN_SetDynamicBlockFlag(Net* net, uint32_t value);

// Diagnostics.
void mf_ZelN_ReportObjectHeap(const Net* net);
void mf_ZelN_ReportHeap(const Net* net, uint32_t heapOffset);
void* mf_ZelN_Net_ParamAddress(const Net* net);
void* mf_ZelN_Net_WorkspaceAddress(const Net* net);

}  // namespace vorta::ovra
