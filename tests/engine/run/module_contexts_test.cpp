// Every module context that the engine handle holds is released once, through its module's own
// release routine: at the engine's teardown, on an exit that ends an init early, and when a handle
// goes without its teardown. The routines are wrapped at link time, so that the test sees each
// release and the context it was given.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "engine/module_contexts.h"
#include "engine/records.h"
#include "engine/tolq_step.h"
#include "modules/dravik/hx_dravik.h"
#include "modules/lunq/lunq.h"
#include "modules/tolq/tolq.h"

namespace {

// The contexts each routine released, in order.
struct Releases {
  std::vector<const void*> calmora, orbel, lunq, tolq, dravik;
};

std::mutex releasesMutex;
Releases releases;

void note(std::vector<const void*> Releases::*module, const void* context) {
  const std::lock_guard lock(releasesMutex);
  (releases.*module).push_back(context);
}

Releases taken() {
  const std::lock_guard lock(releasesMutex);
  Releases r = releases;
  releases = {};
  return r;
}

}  // namespace

extern "C" {
int32_t __real_Calmora_UnInit(void* handle);
int32_t __wrap_Calmora_UnInit(void* handle) {
  note(&Releases::calmora, handle);
  return __real_Calmora_UnInit(handle);
}
int32_t __real_ORBEL_UnInit(void* handle);
int32_t __wrap_ORBEL_UnInit(void* handle) {
  note(&Releases::orbel, handle);
  return __real_ORBEL_UnInit(handle);
}
void __real_LUNQ_Uninit(vorta::LUNQ_HANDLE* handle);
void __wrap_LUNQ_Uninit(vorta::LUNQ_HANDLE* handle) {
  note(&Releases::lunq, handle ? *handle : nullptr);
  __real_LUNQ_Uninit(handle);
}
void __real_hx_tolq_release(vorta::HX_TOLQ_Param* param);
void __wrap_hx_tolq_release(vorta::HX_TOLQ_Param* param) {
  note(&Releases::tolq, param);
  __real_hx_tolq_release(param);
}
vorta::Status __real_hx_dravik_release(HX_DRAVIK_Param* mr);
vorta::Status __wrap_hx_dravik_release(HX_DRAVIK_Param* mr) {
  note(&Releases::dravik, mr);
  return __real_hx_dravik_release(mr);
}
}

namespace vorta {
namespace {

using Contexts = std::vector<const void*>;

Contexts held(const void* context) { return context ? Contexts{context} : Contexts{}; }

// Init, the second init and the teardown of one handle: the teardown releases what the inits made,
// once each, whether the second init ran to its end or stopped at a module that refused.
TEST(ModuleContexts, TheTeardownReleasesWhatTheInitsMadeOnce) {
  struct Case {
    const char* name;
    int32_t ai_workmode;
    Status step2;  // what the second init answers
    bool calmora;  // a Calmora context was made
    bool orbel;    // an Orbel context was made
  };
  // Calmora's GPU form (use_hta 0) is refused: the second init returns before Orbel, with the
  // refused context left to release.
  const Case cases[] = {
      {"Calmora refused", 1, 2, true, false},
      {"no Bayer denoise", 0, kOk, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BRHDR_Param param;
    param.width = 64;
    param.height = 48;
    param.ai_workmode = c.ai_workmode;
    param.use_hta = 0;
    BRHDR_Handle* handle = nullptr;
    ASSERT_EQ(BrisenHDR_Init(nullptr, &handle, &param), kOk);
    EXPECT_EQ(BrisenHDR_Init_Step2(nullptr, handle, &param), c.step2);
    const void* calmora = handle->calmora.get();
    const void* orbel = handle->orbel.get();
    const void* lunq = handle->lunq.get();
    EXPECT_EQ(calmora != nullptr, c.calmora);
    EXPECT_EQ(orbel != nullptr, c.orbel);
    ASSERT_NE(lunq, nullptr);
    taken();
    EXPECT_EQ(BrisenHDR_Uninit(nullptr, handle), kOk);
    const Releases r = taken();
    EXPECT_EQ(r.calmora, held(calmora));
    EXPECT_EQ(r.orbel, held(orbel));
    EXPECT_EQ(r.lunq, held(lunq));
    EXPECT_TRUE(r.tolq.empty());
    EXPECT_TRUE(r.dravik.empty());
  }
}

// The Tolq record of a run: released once by tolq_uninit, or by the handle itself when an exit came
// before it.
TEST(ModuleContexts, TheTolqRecordIsReleasedOnceOnEveryExit) {
  for (const bool uninit : {true, false}) {
    SCOPED_TRACE(uninit ? "tolq_uninit" : "an exit before tolq_uninit");
    const void* record = nullptr;
    {
      BRHDR_Handle handle;
      std::vector<_tag_RAWImage> frames(1);
      frames[0].i32Width = 256, frames[0].i32Height = 128;
      BRHDR_Param param;
      param.width = 256, param.height = 128;
      taken();
      ASSERT_EQ(tolq_init(&handle, frames, &param), kOk);
      record = handle.tolq.get();
      ASSERT_NE(record, nullptr);
      if (uninit) {
        tolq_uninit(&handle);
        EXPECT_EQ(taken().tolq, Contexts{record});
        EXPECT_FALSE(handle.tolq);
        tolq_uninit(&handle);
      }
    }
    EXPECT_EQ(taken().tolq, uninit ? Contexts{} : Contexts{record});
  }
}

// An owner that takes a second record releases the first; closing twice releases once; the owner's
// end releases what it still holds.
TEST(ModuleContexts, AReplacedOrClosedRecordIsReleasedOnce) {
  taken();
  Contexts made;
  {
    DravikRecord owner;
    auto* first = new HX_DRAVIK_Param();
    auto* second = new HX_DRAVIK_Param();
    made = {first, second};
    owner.reset(first);
    owner.reset(second);
    EXPECT_EQ(taken().dravik, Contexts{first});
    EXPECT_EQ(owner.close(), 0);
    EXPECT_EQ(owner.close(), 0);
    EXPECT_EQ(taken().dravik, Contexts{second});
    auto* third = new HX_DRAVIK_Param();
    made.push_back(third);
    owner.reset(third);
  }
  EXPECT_EQ(taken().dravik, Contexts{made[2]});
}

}  // namespace
}  // namespace vorta
