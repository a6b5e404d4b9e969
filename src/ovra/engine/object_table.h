#pragma once

#include <cstdint>

#include "ovra/core/object_model.h"

// The object table: every class of this build by id, and the creation and destruction of objects in
// a net block.

namespace vorta::ovra {

/// The table row at a type-word index; null for index 0 and indices past the table.
const ClassEntry* classEntryAt(uint32_t index);

/// The class record of the object whose type word `typeWord` points at (rewriting a tag into its
/// index); null when the class is unknown.
const void* ZelN_GetObjectDef(Net* net, uint32_t* typeWord);

/// Typed lookups: null when the class is unknown or of another kind.
const LayerDef* layerDefOf(Net* net, uint32_t layerOffset);
const OpEnvDef* opEnvDefOf(Net* net, uint32_t envOffset);
const MemPlanDef* memPlanDefOf(Net* net, uint32_t planOffset);

/// A new object of the class that `type` names (a tag or an index); 0 when unknown or the pool is full.
uint32_t ZelN_CreateObject(Net* net, uint32_t type);
void ZelN_DestroyObject(Net* net, uint32_t offset);

}  // namespace vorta::ovra
