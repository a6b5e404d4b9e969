/*
 * Adapts each module's release call to the one signature that ModuleContext takes as its template
 * argument. The owner clears its slot before calling, so a routine here gets the last copy of the
 * pointer. Routines whose module call returns no status answer 0.
 */
#include "engine/module_contexts.h"

#include <memory>

#include "image/mqv/alloc.h"
#include "image/mqv/log.h"
#include "modules/calmora/calmora_bayer.h"
#include "modules/dravik/hx_dravik.h"
#include "modules/lunq/lunq.h"
#include "modules/orbel/orbel.h"
#include "modules/tolq/tolq.h"
#include "runtime/platform/memory_manager.h"
#include "stages/gpu/hdr_gpu.h"

namespace vorta {

int32_t release_calmora(void* calmora) {
  MQV_LOG("Calmora_UnInit begin");
  const int32_t status = Calmora_UnInit(calmora);
  MQV_LOG("Calmora_UnInit end and return %d", status);
  return status;
}

int32_t free_calmora_param(ZCMParam* param) {
  std::default_delete<ZCMParam>()(param);
  return 0;
}

int32_t release_orbel(void* orbel) { return ORBEL_UnInit(orbel); }

int32_t destroy_orbel_mem_mgr(void* mem_mgr) {
  MMemMgrDestroy(mem_mgr);
  return 0;
}

// This block is the memory behind Orbel's manager, so it must be closed after the manager.
int32_t free_orbel_block(void* block) {
  mqv::fastFree(block);
  return 0;
}

int32_t release_lunq(void* lunq) {
  // The module wants the address of a handle, so a local copy is passed.
  LUNQ_HANDLE handle = lunq;
  LUNQ_Uninit(&handle);
  return 0;
}

int32_t release_tolq(HX_TOLQ_Param* tolq) {
  // Takes ownership first, so the record is deleted on return, after the release call has used it.
  const std::unique_ptr<HX_TOLQ_Param> record(tolq);
  MQV_LOG("hx_tolq_release begin");
  hx_tolq_release(tolq);
  MQV_LOG("hx_tolq_release end");
  return 0;
}

int32_t release_dravik(::HX_DRAVIK_Param* dravik) {
  const std::unique_ptr<::HX_DRAVIK_Param> record(dravik);
  MQV_LOG_AT(1, "hx_dravik_release begin");
  // Releasing answers only kInvalidArgument for a null record; the engine's release logs and goes on.
  static_cast<void>(hx_dravik_release(dravik));
  MQV_LOG_AT(1, "hx_dravik_release end");
  return 0;
}

int32_t release_gpu_demosaic(OclPPGModule* module) { return OclPPGUnInit(module); }

}  // namespace vorta
