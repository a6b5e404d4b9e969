#pragma once

#include <cstdint>

#include "ovra/format/block.h"

// The three shapes of class record. Objects in a net block name their class by a type word; the
// engine's object table maps it to one of these records. All three begin with the same head, so the
// engine can create and destroy any object without knowing its kind.

namespace vorta::ovra {

using ObjectInit = void (*)(Net* net, void* object);
using ObjectRelease = void (*)(Net* net, void* object);

enum class ClassKind : uint8_t { kLayer, kOpEnv, kMemPlan };

struct ClassHead {
  uint32_t size;  ///< bytes of an object of this class, its type word included
  ObjectInit init;
  ObjectRelease release;
};

/// One layer type: its parameter record, defaults and shape rule.
struct LayerDef {
  ClassHead head;
  uint32_t opType;
  uint32_t (*inPlace)();
  /// Derives the output tensors' dims from the inputs and parameters: 0, 2 (counts, unfitting
  /// parameters), 4 (operands that cannot be combined) or 101 (unsupported axis or mode).
  uint32_t (*inferShape)(Net* net, uint32_t layer);
};

/// One implementation of a layer's op on one backend.
struct OpEnvDef {
  ClassHead head;
  uint32_t (*create)(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
  uint32_t (*destroy)(Net* net, uint32_t env, uint32_t layer, uint32_t plan);  ///< result ignored
  uint32_t (*reshape)(Net* net, uint32_t env, uint32_t layer);
  uint32_t (*forward)(Net* net, uint32_t env, uint32_t layer);
  uint32_t (*preForward)(Net* net, uint32_t env, uint32_t layer);  ///< InstanceNorm only
  void (*bind)(Net* net, uint32_t env, uint32_t layer);            ///< Input and Output only
};

/// A backend's planner of activation-tensor memory.
struct MemPlanDef {
  ClassHead head;
  void (*finalize)(Net* net, uint32_t plan);
  uint32_t (*allocate)(Net* net, uint32_t plan);
  void (*bindTensor)(Net* net, uint32_t plan, uint32_t tensor);
  void (*unbindTensor)(Net* net, uint32_t plan, uint32_t tensor);
  void (*deallocate)(Net* net, uint32_t plan);
};

/// One row of the object table.
struct ClassEntry {
  uint32_t id;
  ClassKind kind;
  const void* def;  ///< LayerDef, OpEnvDef or MemPlanDef by kind
};

// Shared slots.
void ZelN_LayerInitCommon(Net* net, void* layer);
void ZelN_LayerReleaseCommon(Net* net, void* layer);
uint32_t ZelN_LayerNotInPlace();
uint32_t ZelN_LayerInPlace();
void ZelN_NopRelease(Net* net, void* object);
uint32_t ZelN_OpEnvNoOp(Net* net, uint32_t env, uint32_t layer, uint32_t plan);
uint32_t ZelN_OpEnvReshapeNoOp(Net* net, uint32_t env, uint32_t layer);

}  // namespace vorta::ovra
