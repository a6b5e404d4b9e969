/*
 * Supplies the init and release functions that layer classes can share, plus slots that do nothing
 * or return a fixed answer.
 */
#include "ovra/core/object_model.h"

#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/pool.h"

namespace vorta::ovra {

void ZelN_LayerInitCommon(Net*, void* object) {
  auto* layer = static_cast<LayerHead*>(object);
  layer->typeWord = tagOf(kBaseLayerClass);
  layer->opEnv = 0;
  layer->outputs = {0, 0};
  layer->inputs = {0, 0};
  layer->constants = {0, 0};
}

void ZelN_LayerReleaseCommon(Net* net, void* object) {
  auto* layer = static_cast<LayerHead*>(object);
  mf_ZelN_ListFree(net, &layer->outputs);
  mf_ZelN_ListFree(net, &layer->inputs);
  // The constant tensors are freed along with the layer, whereas for outputs and inputs just the
  // lists go. This loop must run before the list is freed, because listAt reads the tensor
  // references from it.
  for (uint32_t i = 0; i < layer->constants.count; ++i) {
    mf_ZelN_PoolFreeTensor(net, listAt(net, layer->constants, i));
  }
  mf_ZelN_ListFree(net, &layer->constants);
}

uint32_t ZelN_LayerNotInPlace() { return 0; }
uint32_t ZelN_LayerInPlace() { return 1; }
void ZelN_NopRelease(Net*, void*) {}
uint32_t ZelN_OpEnvNoOp(Net*, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t ZelN_OpEnvReshapeNoOp(Net*, uint32_t, uint32_t) { return 0; }

}  // namespace vorta::ovra
