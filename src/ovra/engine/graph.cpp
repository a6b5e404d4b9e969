/*
 * Carries a net through its life: create, bind, reshape, forward and destroy each walk the input,
 * op and output lists and call the hooks of the layer, OpEnv, memory plan and device records.
 * Layers, tensors and OpEnvs are offsets into the net's block, and 0 stands for none. The passes
 * share the flags word in the header: setters raise a bit only when a value really changes, and
 * the reshape that opens a fresh forward uses those bits up. Constants are bound before OpEnvs are
 * created, and OpEnvs are destroyed before constants are unbound.
 */
#include "ovra/engine/graph.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ovra/core/class_ids.h"
#include "ovra/engine/object_table.h"
#include "ovra/format/arrays.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/net_header.h"
#include "ovra/format/pool.h"
#include "ovra/format/tensor.h"
#include "ovra/layers/layer_catalogue.h"
#include "ovra/offload/backend_records.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kDimSlots = 4;
constexpr uint32_t kDimSlots5D = 5;
// Byte offset, inside the caller's dynamic block, of the word whose bit 0
// mf_ZelN_SetDynamicBlockFlag changes.
constexpr uint32_t kDynamicBlockFlagAt = 56;

// The three lists of a pass: the main ones, or the partial-run ones when bit 7 asks for them.
struct Lists {
  // Pointers to the arrays in the net header, not copies, in running order: inputs, ops, outputs.
  const U32Array* list[3];
};
Lists mainLists(const Net* net) {
  const NetHeader* h = header(net);
  return {{&h->inputs, &h->ops, &h->outputs}};
}
// The partial-run bit alone is not enough: with dynLevel below 2 the main lists are still used.
Lists followingLists(const Net* net) {
  const NetHeader* h = header(net);
  if ((h->flags & kPartialRun) != 0 && h->dynLevel >= 2) return {{&h->altInputs, &h->altOps, &h->altOutputs}};
  return mainLists(net);
}

// Visits inputs, then ops, then outputs, and ends at the first result other than kZelNOk, which it
// returns. A visitor that must reach every layer, as in the teardown passes, therefore has to
// return kZelNOk itself.
template <class Visit>
uint32_t eachLayer(Net* net, const Lists& lists, Visit visit) {
  for (const U32Array* list : lists.list) {
    for (uint32_t i = 0; i < list->count; ++i) {
      const uint32_t r = visit(arrayData(net, *list)[i]);
      if (r != kZelNOk) return r;
    }
  }
  return kZelNOk;
}

LayerIo* io(Net* net, uint32_t layer) { return at<LayerIo>(net, layer); }
uint32_t& flagsOf(Net* net) { return header(net)->flags; }

DeviceCtx* contextOf(const Net* net) {
  return reinterpret_cast<DeviceCtx*>(static_cast<uintptr_t>(header(net)->deviceCtx));
}
// Null until a device context has been made. Most passes take that as nothing to do;
// mf_ZelN_GenerateOpEnvs reports kZelNNoBackend instead.
const DeviceOps* deviceOf(const Net* net) {
  const DeviceCtx* ctx = contextOf(net);
  return ctx == nullptr ? nullptr : reinterpret_cast<const DeviceOps*>(static_cast<uintptr_t>(ctx->record));
}

// Setting the value a field already has leaves the flags alone, so a caller may repeat its setters
// before each run without forcing a reshape.
template <class Field>
void setIfChanged(Net* net, Field& field, Field value, uint32_t bit) {
  if (field != value) {
    field = value;
    flagsOf(net) |= bit;
  }
}

// An index past the end gives 0, which the per-layer accessors take as no layer and ignore.
uint32_t listAtOrZero(const Net* net, const U32Array& list, uint32_t index) {
  if (net == nullptr || index >= list.count) return 0;
  return arrayData(net, list)[index];
}

// Dims of an Input or Output layer: trailing dims below 2 are dropped, at least one is kept.
uint32_t getDims(const LayerIo& layer, uint32_t* out, uint32_t capacity) {
  // The comparison is signed, so 0 and values with the top bit set are dropped like 1. Dims {2, 3,
  // 1, 1, 1} give n = 2, {1, 3, 1, 1, 1} also give 2 because a leading 1 stays, and all ones give
  // 1.
  uint32_t n = 5;
  while (n >= 2 && static_cast<int32_t>(layer.dims[n - 1]) < 2) --n;
  // A null buffer asks for the count alone, whatever the capacity.
  if (out == nullptr) return n;
  // With room to spare, a 0 follows the last dim, and setDims stops at such a 0, so the result can
  // be handed back to it. Four dims with capacity 5 write out[4] = 0; with capacity 4 there is no
  // terminator.
  if (n < capacity) {
    out[n] = 0;
    std::memcpy(out, layer.dims, n * 4);
    return n;
  }
  // Exactly full or too small: as many dims as fit are copied, and the return value is the
  // capacity, not the layer's own count.
  std::memcpy(out, layer.dims, capacity * 4);
  return capacity;
}

// Stores dims up to the first one below 1 (signed) and leaves the later ones as they were: {8, 0,
// 5, 5} replaces only dims[0]. The bit is raised once, and only if a stored dim differs.
void setDims(Net* net, uint32_t layer, const uint32_t* dims, uint32_t bit) {
  if (layer == 0 || dims == nullptr) return;
  LayerIo* l = io(net, layer);
  // The layout stored at the time of the call decides whether a fifth dim is read from the
  // caller's array; for other layouts only four are touched.
  const uint32_t slots = (l->layout == static_cast<uint32_t>(Layout::kPlanar5D) ||
                          l->layout == static_cast<uint32_t>(Layout::kNdhwc))
                             ? kDimSlots5D
                             : kDimSlots;
  bool changed = false;
  for (uint32_t i = 0; i < slots && static_cast<int32_t>(dims[i]) >= 1; ++i) {
    changed = changed || l->dims[i] != dims[i];
    l->dims[i] = dims[i];
  }
  if (changed) flagsOf(net) |= bit;
}

// Follows the stopping rule of setDims, but with four slots whatever the layout.
void setExtents(Net* net, uint32_t layer, const uint32_t* v, uint32_t bit) {
  if (layer == 0 || v == nullptr) return;
  LayerIo* l = io(net, layer);
  bool changed = false;
  for (uint32_t i = 0; i < 4 && static_cast<int32_t>(v[i]) >= 1; ++i) {
    changed = changed || l->extents[i] != v[i];
    l->extents[i] = v[i];
  }
  if (changed) flagsOf(net) |= bit;
}

// Calls `bind` of every OpEnv of one list.
void bindList(Net* net, const U32Array& list) {
  // The bind hook is optional: a layer whose OpEnv has no definition or no such hook is passed
  // over, and no error is reported.
  for (uint32_t i = 0; i < list.count; ++i) {
    const uint32_t layer = arrayData(net, list)[i];
    const uint32_t env = at<LayerHead>(net, layer)->opEnv;
    const OpEnvDef* def = opEnvDefOf(net, env);
    if (def != nullptr && def->bind != nullptr) def->bind(net, env, layer);
  }
}

// Unlike the other OpEnv hooks, forward is required: an operator that cannot run fails the pass
// instead of leaving its outputs unwritten.
uint32_t forwardLayer(Net* net, uint32_t layer) {
  const uint32_t env = at<LayerHead>(net, layer)->opEnv;
  const OpEnvDef* def = opEnvDefOf(net, env);
  if (def == nullptr || def->forward == nullptr) return kZelNBadArgument;
  return def->forward(net, env, layer);
}

}  // namespace

uint32_t mf_ZelN_InputAt(const Net* net, uint32_t index) {
  return net == nullptr ? 0 : listAtOrZero(net, header(net)->inputs, index);
}
uint32_t mf_ZelN_OutputAt(const Net* net, uint32_t index) {
  return net == nullptr ? 0 : listAtOrZero(net, header(net)->outputs, index);
}

// A new address counts as an input change like a new shape does: the next reshape calls the bind
// hooks of the inputs again before anything runs.
void mf_ZelN_Net_SetInputData(Net* net, uint32_t layer, uint64_t address) {
  if (layer != 0) setIfChanged(net, io(net, layer)->data, address, kInputsChanged);
}
void mf_ZelN_Net_SetOutputData(Net* net, uint32_t layer, uint64_t address) {
  if (layer != 0) setIfChanged(net, io(net, layer)->data, address, kOutputsChanged);
}
void mf_ZelN_Net_GetInputTensor(Net* net, uint32_t layer, uint64_t* out) {
  if (layer == 0 || out == nullptr) return;
  const LayerHead* l = at<LayerHead>(net, layer);
  *out = l->outputs.count == 0 ? 0 : reinterpret_cast<uint64_t>(net + listAt(net, l->outputs, 0));
}
void mf_ZelN_Net_GetOutputTensor(Net* net, uint32_t layer, uint64_t* out) {
  if (layer == 0 || out == nullptr) return;
  const LayerHead* l = at<LayerHead>(net, layer);
  *out = l->inputs.count == 0 ? 0 : reinterpret_cast<uint64_t>(net + listAt(net, l->inputs, 0));
}
uint32_t mf_ZelN_Net_GetInputDims(Net* net, uint32_t layer, uint32_t* out, uint32_t capacity) {
  return layer == 0 ? 0 : getDims(*io(net, layer), out, capacity);
}
// Works pending changes in first, since shape inference may alter the output's dims; with nothing
// pending the reshape returns at once. The input counterpart reads the stored dims directly.
uint32_t mf_ZelN_Net_GetOutputDims(Net* net, uint32_t layer, uint32_t* out, uint32_t capacity,
                                   ShapeCheck check) {
  if (layer == 0) return 0;
  mf_ZelN_Reshape(net, check);
  return getDims(*io(net, layer), out, capacity);
}
void mf_ZelN_Net_SetInputDims(Net* net, uint32_t layer, const uint32_t* dims) {
  setDims(net, layer, dims, kInputsChanged);
}
void mf_ZelN_Net_SetOutputDims(Net* net, uint32_t layer, const uint32_t* dims) {
  setDims(net, layer, dims, kOutputsChanged);
}
void mf_ZelN_Net_SetInputExtents(Net* net, uint32_t layer, const uint32_t* v) {
  setExtents(net, layer, v, kInputsChanged);
}
void mf_ZelN_Net_SetOutputExtents(Net* net, uint32_t layer, const uint32_t* v) {
  setExtents(net, layer, v, kOutputsChanged);
}
void mf_ZelN_Net_SetInputDataType(Net* net, uint32_t layer, uint32_t type) {
  if (layer != 0) setIfChanged(net, io(net, layer)->dataType, type, kInputsChanged);
}
void mf_ZelN_Net_SetOutputDataType(Net* net, uint32_t layer, uint32_t type) {
  if (layer != 0) setIfChanged(net, io(net, layer)->dataType, type, kOutputsChanged);
}
void mf_ZelN_Net_SetInputLayout(Net* net, uint32_t layer, uint32_t layout) {
  if (layer != 0) setIfChanged(net, io(net, layer)->layout, layout, kInputsChanged);
}
void mf_ZelN_Net_SetOutputLayout(Net* net, uint32_t layer, uint32_t layout) {
  if (layer != 0) setIfChanged(net, io(net, layer)->layout, layout, kOutputsChanged);
}
uint64_t mf_ZelN_Net_GetInputData(const Net* net, uint32_t layer) {
  return layer == 0 ? 0 : at<LayerIo>(net, layer)->data;
}
uint64_t mf_ZelN_Net_GetOutputData(const Net* net, uint32_t layer) {
  return layer == 0 ? 0 : at<LayerIo>(net, layer)->data;
}
// An index out of range becomes layer 0, and that becomes address 0.
uint64_t mf_ZelN_GetInputDataAt(const Net* net, uint32_t index) {
  return mf_ZelN_Net_GetInputData(net, mf_ZelN_InputAt(net, index));
}
uint64_t mf_ZelN_GetOutputDataAt(const Net* net, uint32_t index) {
  return mf_ZelN_Net_GetOutputData(net, mf_ZelN_OutputAt(net, index));
}

// Walks the layers in running order, so a layer's inputs have been inferred before it. A layer
// type without an inferShape hook is fine, but one without a definition is an error.
uint32_t mf_ZelN_InferShapes(Net* net) {
  return eachLayer(net, followingLists(net), [&](uint32_t layer) -> uint32_t {
    const LayerDef* def = layerDefOf(net, layer);
    if (def == nullptr) return kZelNBadArgument;
    return def->inferShape == nullptr ? kZelNOk : def->inferShape(net, layer);
  });
}

// Brings the net up to date with its setters in four steps: bind changed inputs and outputs, infer
// shapes, let `check` judge them, then have the OpEnvs take them. With no bit pending it costs one
// test, so callers need not track changes themselves.
uint32_t mf_ZelN_Reshape(Net* net, ShapeCheck check) {
  uint32_t& flags = flagsOf(net);
  if ((flags & (kInputsChanged | kOutputsChanged | kReshapeNeeded)) == 0) return kZelNOk;
  const NetHeader* h = header(net);
  // The changed bit is traded for kReshapeNeeded before inference can fail. After a failure the
  // reshape is thus still pending, while the binding is not repeated.
  if ((flags & kInputsChanged) != 0) {
    bindList(net, h->inputs);
    flags = (flags & ~kInputsChanged) | kReshapeNeeded;
  }
  if ((flags & kOutputsChanged) != 0) {
    bindList(net, h->outputs);
    flags = (flags & ~kOutputsChanged) | kReshapeNeeded;
  }
  RETURN_OVRA(mf_ZelN_InferShapes(net));
  // Runs once the new shapes are known but before any OpEnv takes them; a refusal leaves
  // kReshapeNeeded set.
  if (check != nullptr) RETURN_OVRA(check(net));
  // Cleared ahead of the hooks rather than after them, so a hook that raises the bit itself keeps
  // it raised.
  flags &= ~kReshapeNeeded;
  // Goes over the main lists even when inference above followed the partial-run lists.
  const uint32_t r = eachLayer(net, mainLists(net), [&](uint32_t layer) -> uint32_t {
    const uint32_t env = at<LayerHead>(net, layer)->opEnv;
    const OpEnvDef* def = opEnvDefOf(net, env);
    if (def == nullptr) return kZelNBadArgument;
    return def->reshape == nullptr ? kZelNOk : def->reshape(net, env, layer);
  });
  // A net whose operators did not all take the new shapes must not run: the next pass tries again.
  if (r != kZelNOk) flags |= kReshapeNeeded;
  return r;
}

// Hands each layer's constants to the device hook; a device without one needs no binding. On a
// failure the constants bound so far stay bound, and the caller undoes them with
// mf_ZelN_UnbindTensors.
uint32_t mf_ZelN_BindTensors(Net* net) {
  const DeviceOps* device = deviceOf(net);
  if (device == nullptr || device->bindTensor == nullptr) return kZelNOk;
  return eachLayer(net, mainLists(net), [&](uint32_t layer) -> uint32_t {
    const LayerHead* l = at<LayerHead>(net, layer);
    for (uint32_t i = 0; i < l->constants.count; ++i) {
      const uint32_t r = device->bindTensor(contextOf(net), net, listAt(net, l->constants, i));
      if (r != kZelNOk) return r;
    }
    return kZelNOk;
  });
}

// Visits every constant, also after a bind that stopped half-way, so the device hook must accept
// tensors that were never bound.
uint32_t mf_ZelN_UnbindTensors(Net* net) {
  const DeviceOps* device = deviceOf(net);
  if (device == nullptr || device->unbindTensor == nullptr) return kZelNOk;
  eachLayer(net, mainLists(net), [&](uint32_t layer) -> uint32_t {
    const LayerHead* l = at<LayerHead>(net, layer);
    for (uint32_t i = 0; i < l->constants.count; ++i)
      device->unbindTensor(contextOf(net), net, listAt(net, l->constants, i));
    return kZelNOk;
  });
  return kZelNOk;
}

// The plan allocates first, then places each tensor, and only then are the OpEnvs created, since
// their create hook receives the plan. A failure undoes nothing here; mf_ZelN_DestroyOpEnvs is the
// counterpart.
uint32_t mf_ZelN_CreateOpEnvs(Net* net) {
  const uint32_t plan = header(net)->memPlan;
  if (plan == 0) return kZelNOk;
  const MemPlanDef* planDef = memPlanDefOf(net, plan);
  if (planDef == nullptr) return kZelNBadArgument;
  if (planDef->allocate != nullptr) RETURN_OVRA(planDef->allocate(net, plan));
  const U32Array& tensors = header(net)->tensors;
  for (uint32_t i = 0; i < tensors.count && planDef->bindTensor != nullptr; ++i) {
    planDef->bindTensor(net, plan, arrayData(net, tensors)[i]);
  }
  return eachLayer(net, mainLists(net), [&](uint32_t layer) -> uint32_t {
    const uint32_t env = at<LayerHead>(net, layer)->opEnv;
    const OpEnvDef* def = opEnvDefOf(net, env);
    if (def == nullptr) return kZelNBadArgument;
    return def->create == nullptr ? kZelNOk : def->create(net, env, layer, plan);
  });
}

// Reverses mf_ZelN_CreateOpEnvs and may follow one that failed, so absent definitions and hooks
// are skipped and the result is kZelNOk throughout. The plan deallocates last because the OpEnvs'
// destroy hooks still receive it.
uint32_t mf_ZelN_DestroyOpEnvs(Net* net) {
  const uint32_t plan = header(net)->memPlan;
  if (plan == 0) return kZelNOk;
  const MemPlanDef* planDef = memPlanDefOf(net, plan);
  const U32Array& tensors = header(net)->tensors;
  for (uint32_t i = 0; planDef != nullptr && planDef->unbindTensor != nullptr && i < tensors.count; ++i) {
    planDef->unbindTensor(net, plan, arrayData(net, tensors)[i]);
  }
  eachLayer(net, mainLists(net), [&](uint32_t layer) -> uint32_t {
    const uint32_t env = at<LayerHead>(net, layer)->opEnv;
    const OpEnvDef* def = opEnvDefOf(net, env);
    if (def != nullptr && def->destroy != nullptr) def->destroy(net, env, layer, plan);
    return kZelNOk;
  });
  if (planDef != nullptr && planDef->deallocate != nullptr) planDef->deallocate(net, plan);
  return kZelNOk;
}

// Raises no changed bit. With the address at 0, the next non-zero one set by a caller differs from
// it and so triggers a fresh bind.
uint32_t mf_ZelN_ClearIoPointers(Net* net) {
  const NetHeader* h = header(net);
  for (const U32Array* list : {&h->inputs, &h->outputs}) {
    for (uint32_t i = 0; i < list->count; ++i) io(net, arrayData(net, *list)[i])->data = 0;
  }
  return kZelNOk;
}

uint32_t mf_ZelN_ForwardPass(Net* net, uint64_t runOptions) {
  return mf_ZelN_ForwardPassResumable(net, runOptions, nullptr, nullptr);
}

// Runs the layers in list order and can continue a stopped run from `state`. Phase 0 starts
// afresh, phase 1 goes on at the recorded list and position, and a higher phase returns kZelNOk
// without running anything.
uint32_t mf_ZelN_ForwardPassResumable(Net* net, uint64_t runOptions, ForwardState* state,
                                      const ForwardCallback* callback, ShapeCheck check, PassLists which) {
  uint32_t phase = 0, listIndex = 0, position = 0;
  if (state != nullptr) {
    if (state->phase > 1) return kZelNOk;
    phase = state->phase;
    listIndex = state->listIndex;
    position = state->position;
  }
  // Only a fresh start takes the run options and reshapes; a resumed run goes on with the shapes
  // and options it began with.
  if (phase == 0) {
    if ((flagsOf(net) & kDynamicParams) != 0) {
      header(net)->dynWord = runOptions;
    } else if (runOptions != 0) {
      // A net without dynamic parameters has nowhere to keep run options, so it refuses any but 0.
      return kZelNUnsupported;
    }
    RETURN_OVRA(mf_ZelN_Reshape(net, check));
    listIndex = 0;
    position = 0;
  }
  const Lists lists = which == PassLists::kMain ? mainLists(net) : followingLists(net);
  // The position is reset only on moving to the next list, so that a resumed run enters its first
  // list at the recorded place.
  for (; listIndex < 3; ++listIndex, position = 0) {
    const U32Array& list = *lists.list[listIndex];
    for (; position < list.count; ++position) {
      const uint32_t r = forwardLayer(net, arrayData(net, list)[position]);
      // The layer itself stopped, so its own position is recorded and it runs again on resuming.
      if (r == kZelNStopped) {
        if (state != nullptr) *state = {position, listIndex, 1, state->stopRequest};
        return r;
      }
      if (r != kZelNOk) {
        // After an error the state returns to phase 0: the next call starts from the first layer,
        // with the stop request kept.
        if (state != nullptr) *state = {0, 0, 0, state->stopRequest};
        return r;
      }
      // Progress is reported through `state`, so a callback passed without one is not called.
      if (state != nullptr && callback != nullptr && callback->progress != nullptr) {
        callback->progress(state);
        if (state->stopRequest != 0) {
          // This layer is finished, so the run resumes at the one after it. A stop after ops[4]
          // records position 5 in list 1; if there are only five ops, the resumed run goes
          // straight on to the outputs.
          state->position = position + 1;
          state->listIndex = listIndex;
          state->phase = 1;
          return kZelNStopped;
        }
      }
    }
  }
  return kZelNOk;
}

// The device hook comes first, so that with OpenCL the dynamic block's device copy exists before a
// layer's preForward hook runs. Only instance-norm layers get that second hook; all others are
// passed over.
uint32_t mf_ZelN_PreForward(Net* net, uint64_t argument) {
  const DeviceOps* device = deviceOf(net);
  if (device != nullptr && device->beforeForward != nullptr) {
    RETURN_OVRA(device->beforeForward(contextOf(net), net, argument));
  }
  constexpr uint32_t kInstanceNorm = static_cast<uint32_t>(layers::OpType::kInstanceNorm);
  return eachLayer(net, mainLists(net), [&](uint32_t layer) -> uint32_t {
    const LayerDef* layerDef = layerDefOf(net, layer);
    if (layerDef == nullptr || layerDef->opType != kInstanceNorm) return kZelNOk;
    const uint32_t env = at<LayerHead>(net, layer)->opEnv;
    const OpEnvDef* def = opEnvDefOf(net, env);
    return def == nullptr || def->preForward == nullptr ? kZelNOk : def->preForward(net, env, layer);
  });
}

uint32_t mf_ZelN_PostForward(Net* net) {
  const DeviceOps* device = deviceOf(net);
  return device == nullptr || device->afterForward == nullptr ? kZelNOk
                                                              : device->afterForward(contextOf(net), net);
}

// Needs a device whose record can choose OpEnvs. The OpenCL record sets no such hook, as its nets
// arrive with their OpEnvs, and so gets kZelNNoBackend.
uint32_t mf_ZelN_GenerateOpEnvs(Net* net) {
  const DeviceOps* device = deviceOf(net);
  if (device == nullptr || device->generateOpEnv == nullptr) return kZelNNoBackend;
  return eachLayer(net, mainLists(net), [&](uint32_t layer) -> uint32_t {
    const uint32_t r = device->generateOpEnv(contextOf(net), net, layer);
    if (r != kZelNOk) {
      const LayerDef* def = layerDefOf(net, layer);
      // Prints -1 when the layer's type has no definition.
      std::printf("Generate OpEnv for Op Type : %d failed!\n",
                  def == nullptr ? -1 : static_cast<int>(def->opType));
    }
    return r;
  });
}

// Repeats only the placing step of mf_ZelN_CreateOpEnvs, without allocating again; a net with no
// plan has nothing to place and succeeds.
uint32_t mf_ZelN_RebindPlanTensors(Net* net) {
  const uint32_t plan = header(net)->memPlan;
  const MemPlanDef* planDef = plan == 0 ? nullptr : memPlanDefOf(net, plan);
  if (planDef == nullptr || planDef->bindTensor == nullptr) return kZelNOk;
  const U32Array& tensors = header(net)->tensors;
  for (uint32_t i = 0; i < tensors.count; ++i) planDef->bindTensor(net, plan, arrayData(net, tensors)[i]);
  return kZelNOk;
}

// In each list the elements go before the array, because the array holds the only offsets this
// loop has to find them.
uint32_t mf_ZelN_FreeGraph(Net* net) {
  NetHeader* h = header(net);
  for (U32Array* list : {&h->inputs, &h->ops, &h->outputs}) {
    for (uint32_t i = 0; i < list->count; ++i) ZelN_DestroyObject(net, arrayData(net, *list)[i]);
    mf_ZelN_U32ArrayFree(net, list);
  }
  for (uint32_t i = 0; i < h->tensors.count; ++i) mf_ZelN_PoolFreeTensor(net, arrayData(net, h->tensors)[i]);
  mf_ZelN_U32ArrayFree(net, &h->tensors);
  return kZelNOk;
}

// Ids and values are parallel arrays matched by index, so each id accepted here needs one
// mf_ZelN_AddParamValue call in the same order. A duplicate id is refused and nothing is appended;
// adding its value anyway would shift all later pairs by one. A net without dynamic parameters
// stores neither.
uint32_t mf_ZelN_AddParamId(Net* net, uint32_t id) {
  NetHeader* h = header(net);
  if ((h->flags & kDynamicParams) == 0) return kZelNOk;
  if (mf_ZelN_U32ArrayContains(net, &h->paramIds, id) != 0) return kZelNBadArgument;
  mf_ZelN_U32ArrayInsert(net, &header(net)->paramIds, header(net)->paramIds.count, id);
  return kZelNOk;
}

void mf_ZelN_AddParamValue(Net* net, uint32_t valueOffset) {
  if ((header(net)->flags & kDynamicParams) == 0) return;
  mf_ZelN_U32ArrayInsert(net, &header(net)->paramValues, header(net)->paramValues.count, valueOffset);
}

// The forward pass walks this list from the front, so layers must be added in the order they are
// to run.
void mf_ZelN_AddOpLayer(Net* net, uint32_t layer) {
  mf_ZelN_U32ArrayInsert(net, &header(net)->ops, header(net)->ops.count, layer);
}

// Gives 0 for a net without dynamic parameters, an unknown id, or an id whose value has not been
// added yet.
uint32_t mf_ZelN_Net_GetParamOffset(Net* net, uint32_t id) {
  const NetHeader* h = header(net);
  if ((h->flags & kDynamicParams) == 0) return 0;
  const uint32_t i =
      mf_ZelN_FindSorted(arrayData(net, h->paramIds), static_cast<int32_t>(h->paramIds.count), id);
  if (i == 0xFFFFFFFFu || i >= h->paramValues.count) return 0;
  return arrayData(net, h->paramValues)[i];
}

void mf_ZelN_Net_SetParam(Net* net, uint32_t id, const void* value, uint32_t type) {
  const uint32_t offset = mf_ZelN_Net_GetParamOffset(net, id);
  if (offset == 0 || value == nullptr) return;
  // The width of the write follows from the type: 4, 2 or 1 bytes, and 0 for a type that cannot be
  // set.
  const size_t bytes =
      type == static_cast<uint32_t>(DType::kFloat32) || type == static_cast<uint32_t>(DType::kInt32) ? 4
      : type == static_cast<uint32_t>(DType::kUint16)                                                ? 2
      : type == static_cast<uint32_t>(DType::kUint8)                                                 ? 1
                                                                                                     : 0;
  // The whole value must fit in the net's block: at offset 998 of a 1000-byte block a uint16 fits,
  // while a float32 would end at 1002 and is dropped without an error.
  if (bytes == 0 || offset + bytes > header(net)->blockSize) return;
  // Compares bytes, not numbers: an equal value costs no reshape, but 0.0 replaced by -0.0 counts
  // as a change.
  if (std::memcmp(net + offset, value, bytes) == 0) return;
  std::memcpy(net + offset, value, bytes);
  flagsOf(net) |= kReshapeNeeded;
}

// Writes to the caller's block, so one must be attached first. No net flag is raised, hence no
// reshape follows.
uint32_t mf_ZelN_SetDynamicBlockFlag(Net* net, uint32_t value) {
  const NetHeader* h = header(net);
  if ((h->flags & kDynamicParams) == 0 || h->dynLevel == 0 || h->dynBlock == 0) return kZelNUnsupported;
  auto* block = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(h->dynBlock));
  uint32_t word = load<uint32_t>(block, kDynamicBlockFlagAt);
  // The sense is inverted: a non-zero value clears bit 0 and zero sets it, with the other bits
  // kept. A word of 5 becomes 4 for value 1 and stays 5 for value 0.
  word = value != 0 ? word & ~1u : word | 1u;
  store<uint32_t>(block, kDynamicBlockFlagAt, word);
  return kZelNOk;
}

void mf_ZelN_ReportHeap(const Net* net, uint32_t heapOffset) {
  const ParamHeap* heap = at<ParamHeap>(net, heapOffset);
  std::printf("\tFree Count = %d\n", heap->count);
  uint32_t total = 0;
  for (uint32_t i = 0; i < heap->count; ++i) {
    // Free ranges lie as consecutive 8-byte start and size pairs at heap->offset in the net's
    // block.
    const HeapRange r = load<HeapRange>(net, heap->offset + 8 * i);
    std::printf("\tBase = %d Size = %d\n", r.start, r.size);
    total += r.size;
  }
  std::printf("\tTotal free count = %d Bytes\n", total);
}

void mf_ZelN_ReportObjectHeap(const Net* net) {
  std::printf("Report Object Heap:\n");
  mf_ZelN_PoolReport(net);
  std::printf("Report Parameter Heap:\n");
  // The parameter heap's record is a field of the header at the start of the block, so its field
  // offset serves as its block offset.
  mf_ZelN_ReportHeap(net, static_cast<uint32_t>(offsetof(NetHeader, paramHeap)));
}

// The stored base is kBaseBias below the real address, so the bias is added back; a stored 0 means
// none and must not be biased into a non-null pointer.
void* mf_ZelN_Net_ParamAddress(const Net* net) {
  const uint64_t base = header(net)->paramBase;
  return base == 0 ? nullptr : reinterpret_cast<void*>(static_cast<uintptr_t>(base + kBaseBias));
}

// Returns null for a CPU net even when it has a workspace.
void* mf_ZelN_Net_WorkspaceAddress(const Net* net) {
  const NetHeader* h = header(net);
  if (h->backendId == static_cast<uint32_t>(BackendId::kCpu) || h->workspaceBase == 0) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(h->workspaceBase + kBaseBias));
}

}  // namespace vorta::ovra
