/*
 * Restricts a net to the layers needed to compute chosen outputs from chosen inputs. The choice is
 * written to the header's altInputs and altOutputs, then a walk from the outputs back through
 * tensor producers finds the op layers in between, which become altOps. mf_ZelN_EnablePartialRun
 * lends the walk three buffers from the net's workspace and sets the flags that put the lists into
 * use. All of this needs dynamic parameters at level 2 or above.
 */
#include "ovra/engine/partial_run.h"

#include <initializer_list>
#include <utility>

#include "ovra/format/arrays.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kWalkStart = 128;
// Returned when a walk buffer is full or when the walk reaches a layer without inputs that is not
// a chosen input.
constexpr uint32_t kWalkFailed = 8;

// An append-only set or a stack of layer offsets over one walk buffer.
struct Walk {
  uint32_t* items;
  uint32_t capacity;
  uint32_t count = 0;
  bool has(uint32_t v) const {
    for (uint32_t i = 0; i < count; ++i)
      if (items[i] == v) return true;
    return false;
  }
  bool push(uint32_t v) {
    if (count == capacity) return false;
    items[count++] = v;
    return true;
  }
};

uint32_t layerCount(const NetHeader* h) { return h->inputs.count + h->ops.count + h->outputs.count; }
// One word per layer, rounded up to 128 bytes: 40 layers take 160 bytes, so 256 per buffer and 128
// + 3 * 256 = 896 bytes of workspace.
uint32_t bufferBytes(const NetHeader* h) { return roundUp(4 * layerCount(h), 128); }

bool dynamicLevelTwo(const NetHeader* h) { return (h->flags & kDynamicParams) != 0 && h->dynLevel >= 2; }

// Appends one value. Success is judged by the list having grown by exactly one, not by the
// insert's own result.
uint32_t fill(Net* net, U32Array NetHeader::*list, uint32_t value) {
  const uint32_t before = (header(net)->*list).count;
  mf_ZelN_U32ArrayInsert(net, &(header(net)->*list), before, value);
  return (header(net)->*list).count == before + 1 ? kZelNOk : kZelNNoMemory;
}

}  // namespace

uint32_t mf_ZelN_SetPartialRun(Net* net, const uint32_t* inputs, uint32_t inputCount, const uint32_t* outputs,
                               uint32_t outputCount, uint32_t* stackBuffer, uint32_t* visitedBuffer,
                               uint32_t* requiredBuffer) {
  if (net == nullptr || inputs == nullptr || outputs == nullptr || stackBuffer == nullptr ||
      visitedBuffer == nullptr || requiredBuffer == nullptr)
    return kZelNBadArgument;
  NetHeader* h = header(net);
  if (inputCount > h->inputs.count || outputCount > h->outputs.count) return kZelNBadArgument;
  if (!dynamicLevelTwo(h)) return kZelNUnsupported;
  for (uint32_t i = 0; i < inputCount; ++i)
    if (inputs[i] >= h->inputs.count) return kZelNBadArgument;
  for (uint32_t i = 0; i < outputCount; ++i)
    if (outputs[i] >= h->outputs.count) return kZelNBadArgument;
  // Every index has been checked by now, so a bad argument leaves the earlier lists as they were.
  for (U32Array* list : {&h->altInputs, &h->altOps, &h->altOutputs}) list->count = 0;
  for (uint32_t i = 0; i < inputCount; ++i)
    RETURN_OVRA(fill(net, &NetHeader::altInputs, arrayData(net, header(net)->inputs)[inputs[i]]));
  for (uint32_t i = 0; i < outputCount; ++i)
    RETURN_OVRA(fill(net, &NetHeader::altOutputs, arrayData(net, header(net)->outputs)[outputs[i]]));
  h = header(net);
  const uint32_t t = layerCount(h);
  Walk stack{stackBuffer, t}, visited{visitedBuffer, t}, required{requiredBuffer, t};
  const auto chosen = [&](uint32_t layer) {
    return mf_ZelN_U32ArrayContains(net, &header(net)->altInputs, layer) != 0 ||
           mf_ZelN_U32ArrayContains(net, &header(net)->altOutputs, layer) != 0;
  };
  for (uint32_t i = h->altOutputs.count; i-- > 0;)
    if (!stack.push(arrayData(net, h->altOutputs)[i])) return kWalkFailed;
  while (stack.count != 0) {
    const uint32_t x = stack.items[stack.count - 1];
    if (visited.has(x)) {
      --stack.count;
      if (!required.has(x) && !chosen(x) && !required.push(x)) return kWalkFailed;
      continue;
    }
    // A chosen input ends its branch: whatever feeds it is not needed.
    if (mf_ZelN_U32ArrayContains(net, &header(net)->altInputs, x) == 0) {
      const IndexList& ins = at<LayerHead>(net, x)->inputs;
      if (ins.count == 0) return kWalkFailed;
      for (uint32_t i = ins.count; i-- > 0;) {
        const uint32_t producer = at<Tensor>(net, listAt(net, ins, i))->producer;
        // A producer already walked or waiting on the stack is not pushed again, so that a layer
        // read by several others stays within the stack's capacity.
        if (producer == 0 || visited.has(producer) || stack.has(producer)) continue;
        if (!stack.push(producer)) return kWalkFailed;
      }
    }
    if (!visited.push(x)) return kWalkFailed;
  }
  h = header(net);
  // Going through the main list keeps its order in altOps; required itself is in the order the
  // walk finished.
  for (uint32_t i = 0; i < h->ops.count; ++i) {
    const uint32_t op = arrayData(net, header(net)->ops)[i];
    if (required.has(op)) RETURN_OVRA(fill(net, &NetHeader::altOps, op));
  }
  return kZelNOk;
}

uint32_t mf_ZelN_PartialRunWorkspace(const Net* net) { return kWalkStart + 3 * bufferBytes(header(net)); }

uint32_t mf_ZelN_EnablePartialRun(Net* net, const uint32_t* inputs, uint32_t inputCount,
                                  const uint32_t* outputs, uint32_t outputCount) {
  if (net == nullptr) return kZelNBadArgument;
  NetHeader* h = header(net);
  if (!dynamicLevelTwo(h)) return kZelNUnsupported;
  // The buffers overlay the workspace past its first kWalkStart bytes, so what was stored there is
  // overwritten.
  if (h->workspaceBase == 0 || h->workspaceSize < mf_ZelN_PartialRunWorkspace(net)) return kZelNBadArgument;
  auto* buffers =
      reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(h->workspaceBase + kBaseBias + kWalkStart));
  const uint32_t words = bufferBytes(h) / 4;
  const uint32_t r = mf_ZelN_SetPartialRun(net, inputs, inputCount, outputs, outputCount, buffers,
                                           buffers + words, buffers + 2 * words);
  h = header(net);
  // The new lists cover other layers than the last pass did, so shapes have to be worked out again
  // before running.
  if (r == kZelNOk) {
    h->flags |= kPartialRun | kReshapeNeeded;
  } else {
    // The lists are half built: the net goes on with its main lists.
    h->flags &= ~kPartialRun;
  }
  return r;
}

uint32_t mf_ZelN_ResetPartialLists(Net* net) {
  if (net == nullptr) return kZelNBadArgument;
  if (!dynamicLevelTwo(header(net))) return kZelNUnsupported;
  constexpr std::pair<U32Array NetHeader::*, U32Array NetHeader::*> kLists[] = {
      {&NetHeader::altInputs, &NetHeader::inputs},
      {&NetHeader::altOps, &NetHeader::ops},
      {&NetHeader::altOutputs, &NetHeader::outputs}};
  for (const auto& [alt, main] : kLists) {
    mf_ZelN_U32ArrayFree(net, &(header(net)->*alt));
    // The main list's capacity is enough, as a selection never holds more entries than the list it
    // is drawn from.
    mf_ZelN_U32ArrayInit(net, &(header(net)->*alt), (header(net)->*main).capacity);
  }
  return kZelNOk;
}

}  // namespace vorta::ovra
