#include "ovra/offload/external_op.h"

#include <cstdio>
#include <cstring>

#include "ovra/core/cpu_plan.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"
#include "ovra/offload/bridges.h"
#include "ovra/offload/external_container.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kKindWordAt = 32;
constexpr uint32_t kOptionsMinSize = 16;
constexpr uint32_t kStateWord = 1;
// Set by create once the state slot is rebased and empty, so that a destroy after a failed creation
// never reads a slot that was not prepared.
constexpr uint32_t kPreparedWord = 2;

uint32_t kindOf(Net* net, uint32_t layer) { return load<uint32_t>(net + layer, kKindWordAt); }

void initEnv(Net*, void* object) {
  auto* words = static_cast<uint32_t*>(object);
  words[0] = tagOf(kExternalOpClass);
  std::memset(words + 2, 0, 32);
}

uint32_t createEnv(Net* net, uint32_t env, uint32_t, uint32_t plan) {
  uint32_t* words = at<uint32_t>(net, env);
  // A stored word means nothing yet: only this creation prepares the slot.
  words[kPreparedWord] = 0;
  if (plan != 0) words[kStateWord] += at<CpuPlan>(net, plan)->base;
  // The slot keeps the engine's address: inside the workspace, aligned for it.
  const uint64_t base = header(net)->workspaceBase, end = uint64_t{words[kStateWord]} + kExternalStateBytes;
  if (base == 0 || words[kStateWord] < kBaseBias || (base + words[kStateWord]) % alignof(void*) != 0 ||
      end > uint64_t{header(net)->workspaceSize} + kBaseBias)
    return kZelNNotLoaded;
  ExternalOp{net, env, 0}.engine() = nullptr;
  words[kPreparedWord] = 1;
  header(net)->flags |= kHasExternalOp;
  return kZelNOk;
}

uint32_t destroyEnv(Net* net, uint32_t env, uint32_t layer, uint32_t) {
  uint32_t* words = at<uint32_t>(net, env);
  if (words[kPreparedWord] == 0) return kZelNOk;
  words[kPreparedWord] = 0;
  const ExternalOp op{net, env, layer};
  switch (static_cast<ExtKind>(kindOf(net, layer))) {
    case ExtKind::kQnn: return Zel_QNN_Uninit(op);
    case ExtKind::kSnpe: return Zel_SNPE_Uninit(op);
    case ExtKind::kSnap: return Zel_SNAP_Uninit(op);
    default: return kZelNOk;
  }
}

uint32_t scratchBytes(const Net*, uint32_t) { return kExternalStateBytes; }

}  // namespace

const OpEnvDef kExternalOpDef = {
    .head = {.size = 40, .init = initEnv, .release = ZelN_NopRelease},
    .create = createEnv,
    .destroy = destroyEnv,
    .reshape = ZelN_OpEnvReshapeNoOp,
    .forward = mf_ZelN_ExternalOpForward,
    .preForward = nullptr,
    .bind = nullptr,
};

const cpu::CpuClass kExternalOpRow = {kExternalOpClass, &kExternalOpDef, scratchBytes, 0};

void*& ExternalOp::engine() const {
  const uint64_t slot = header(net)->workspaceBase + at<uint32_t>(net, env)[kStateWord];
  return *reinterpret_cast<void**>(static_cast<uintptr_t>(slot));
}

const uint8_t* ExternalOp::container() const {
  const LayerHead& l = *at<LayerHead>(net, layer);
  if (l.constants.count == 0) return nullptr;
  const Tensor& t = *at<Tensor>(net, listAt(net, l.constants, 0));
  return static_cast<const uint8_t*>(cpu::constantValues(net, t));
}

uint32_t ExternalOp::containerSize() const {
  const LayerHead& l = *at<LayerHead>(net, layer);
  return l.constants.count == 0 ? 0 : at<Tensor>(net, listAt(net, l.constants, 0))->n;
}

Tensor* ExternalOp::input(uint32_t k) const {
  const LayerHead& l = *at<LayerHead>(net, layer);
  return k < l.inputs.count ? at<Tensor>(net, listAt(net, l.inputs, k)) : nullptr;
}
Tensor* ExternalOp::output(uint32_t k) const {
  const LayerHead& l = *at<LayerHead>(net, layer);
  return k < l.outputs.count ? at<Tensor>(net, listAt(net, l.outputs, k)) : nullptr;
}
uint32_t ExternalOp::inputCount() const { return at<LayerHead>(net, layer)->inputs.count; }
uint32_t ExternalOp::outputCount() const { return at<LayerHead>(net, layer)->outputs.count; }

bool externalContainerFits(const uint8_t* c, uint32_t size) {
  if (c == nullptr || size < kExtRecordsAt) return false;
  if (load<uint32_t>(c, kExtVersionAt) >> 4 < kExtMinVersion || load<uint32_t>(c, kExtMagicAt) != kExtMagic)
    return false;
  // The records and the model data must lie inside the container.
  const uint64_t records = uint64_t{load<uint32_t>(c, kExtInputsAt)} + load<uint32_t>(c, kExtOutputsAt);
  const uint32_t data = load<uint32_t>(c, kExtDataOffsetAt);
  return kExtRecordsAt + records * kExtRecordSize <= size && data <= size &&
         std::memchr(c + kExtNameAt, 0, kExtNameSize) != nullptr;
}

bool externalRecordsMatch(const ExternalOp& op) {
  const uint8_t* c = op.container();
  return externalContainerFits(c, op.containerSize()) && load<uint32_t>(c, kExtInputsAt) == op.inputCount() &&
         load<uint32_t>(c, kExtOutputsAt) == op.outputCount();
}

const uint32_t* externalOptions(const uint32_t* options) {
  return options != nullptr && options[0] >= kOptionsMinSize ? options : nullptr;
}

uint32_t mf_ZelN_InitExternalOp(Net* net, uint32_t env, uint32_t layer, const uint32_t* options) {
  const ExternalOp op{net, env, layer};
  switch (static_cast<ExtKind>(kindOf(net, layer))) {
    case ExtKind::kQnn: return Zel_QNN_Init(op, options);
    case ExtKind::kSnpe: return Zel_SNPE_Init(op, options);
    case ExtKind::kSnap: return Zel_SNAP_Init(op, options);
    default: return kZelNOk;
  }
}

uint32_t mf_ZelN_ExternalOpForward(Net* net, uint32_t env, uint32_t layer) {
  const ExternalOp op{net, env, layer};
  const uint32_t kind = kindOf(net, layer);
  switch (kind) {
    case 0:
    case 1:
    case 3:
    case 5: return kZelNOk;
    // Kinds of SDKs this build does not reach: a failure, not a silent success.
    case 4:
    case 6:
    case 7: std::printf("%s@%d: Don't support Layer %d \n", __func__, 601, kind); return kZelNUnsupported;
    case 8: return Zel_SNAP_Process(op);
    case 9: return Zel_SNPE_Process(op);
    case 10: return Zel_QNN_Process(op);
    default: return kZelNBadArgument;
  }
}

}  // namespace vorta::ovra
