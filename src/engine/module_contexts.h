#pragma once

// The owners of the module contexts that the engine handle holds: each context has one owner, which
// releases it once, with its module's release routine and that routine's log lines. The engine's
// teardown releases them in its own order; an owner that still holds its context when it goes (an
// exit that came first) releases it then, so that no exit path leaks a module or releases it twice.

#include <cstdint>
#include <utility>

struct HX_DRAVIK_Param;

namespace vorta {

struct ZCMParam;
struct HX_TOLQ_Param;
struct OclPPGModule;

/// One context of type Context and the routine that releases it; `kRelease` answers the module's
/// release status.
template <typename Context, int32_t (*kRelease)(Context*)>
class ModuleContext {
 public:
  ModuleContext() = default;
  ~ModuleContext() { close(); }
  // One owner a context: an owner is neither copied nor moved.
  ModuleContext(ModuleContext&&) = delete;

  /// Takes `context`, after closing what was held; null holds nothing.
  void reset(Context* context) {
    close();
    context_ = context;
    held_ = context != nullptr;
  }
  /// The slot into which a module's init writes its context. The slot is held from then on, also
  /// when the init leaves it null: such a module is released all the same.
  Context** init_slot() {
    close();
    held_ = true;
    return &context_;
  }
  /// Releases the context, once: the release routine's status, 0 when nothing is held.
  int32_t close() {
    if (!std::exchange(held_, false)) return 0;
    return kRelease(std::exchange(context_, nullptr));
  }

  /// Gives the context up unreleased: the caller owns it then.
  Context* take() {
    held_ = false;
    return std::exchange(context_, nullptr);
  }

  Context* get() const { return context_; }
  explicit operator bool() const { return held_; }

 private:
  Context* context_ = nullptr;
  bool held_ = false;
};

// Each owner beside its release routine.

/// Calmora's Bayer denoise context: Calmora_UnInit between "Calmora_UnInit begin" and
/// "Calmora_UnInit end and return %d".
int32_t release_calmora(void* calmora);
using CalmoraContext = ModuleContext<void, release_calmora>;

/// The Calmora Bayer parameter record, which release frees.
int32_t free_calmora_param(ZCMParam* param);
using CalmoraParamRecord = ModuleContext<ZCMParam, free_calmora_param>;

/// Orbel's scene segmentation context (ORBEL_UnInit), the memory manager over its block
/// (MMemMgrDestroy) and the block itself (fastFree).
int32_t release_orbel(void* orbel);
int32_t destroy_orbel_mem_mgr(void* mem_mgr);
int32_t free_orbel_block(void* block);
using OrbelContext = ModuleContext<void, release_orbel>;
using OrbelMemMgr = ModuleContext<void, destroy_orbel_mem_mgr>;
using OrbelBlock = ModuleContext<void, free_orbel_block>;

/// Lunq's portrait segmentation context (LUNQ_Uninit).
int32_t release_lunq(void* lunq);
using LunqContext = ModuleContext<void, release_lunq>;

/// The Tolq and Dravik run records: hx_tolq_release between "hx_tolq_release begin" and
/// "hx_tolq_release end", hx_dravik_release between "hx_dravik_release begin" and
/// "hx_dravik_release end"; then the record is freed.
int32_t release_tolq(HX_TOLQ_Param* tolq);
int32_t release_dravik(::HX_DRAVIK_Param* dravik);
using TolqRecord = ModuleContext<HX_TOLQ_Param, release_tolq>;
using DravikRecord = ModuleContext<::HX_DRAVIK_Param, release_dravik>;

/// The run's GPU demosaic context (OclPPGUnInit).
int32_t release_gpu_demosaic(OclPPGModule* module);
using GpuDemosaicContext = ModuleContext<OclPPGModule, release_gpu_demosaic>;

}  // namespace vorta
