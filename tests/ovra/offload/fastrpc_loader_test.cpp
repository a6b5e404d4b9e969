// The FastRPC loader through the vendor-support library (a test double here): the runtime comes from
// its loader and goes back through its unloader, a refusing loader falls back to dlopen, and loads and
// unloads may repeat.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "ovra/offload/fastrpc_loader.h"

namespace vorta::ovra {
namespace {

struct Support {
  Support() : handle(dlopen("libvndksupport.so", RTLD_NOW | RTLD_NOLOAD)) {}
  ~Support() {
    if (handle != nullptr) dlclose(handle);
  }
  int loads() const { return reinterpret_cast<int (*)()>(dlsym(handle, "vndk_loads"))(); }
  int unloads() const { return reinterpret_cast<int (*)()>(dlsym(handle, "vndk_unloads"))(); }
  void refuse(bool on) const { reinterpret_cast<void (*)(int)>(dlsym(handle, "vndk_refuse"))(on); }
  void* handle;
};

TEST(FastRpcLoader, ThroughTheVendorSupportLibrary) {
  ASSERT_EQ(mf_ZelN_LoadFastRpc(), 0u);
  const Support support;
  ASSERT_NE(support.handle, nullptr);
  EXPECT_FALSE(fastRpcOpenedPlainly());
  EXPECT_EQ(support.loads(), 1);
  EXPECT_NE(fastRpc().remote_handle64_invoke, nullptr);
  EXPECT_EQ(fastRpc().remote_mmap, nullptr);  // absent from the runtime: stays null
  // A second load does nothing; the unload goes through the support library, once.
  EXPECT_EQ(mf_ZelN_LoadFastRpc(), 0u);
  EXPECT_EQ(support.loads(), 1);
  mf_ZelN_UnloadFastRpc();
  EXPECT_EQ(support.unloads(), 1);
  EXPECT_EQ(fastRpc().rpcmem_alloc, nullptr);
  mf_ZelN_UnloadFastRpc();
  EXPECT_EQ(support.unloads(), 1);
  // A refusing support loader: the runtime opens with dlopen and closes with dlclose.
  support.refuse(true);
  ASSERT_EQ(mf_ZelN_LoadFastRpc(), 0u);
  EXPECT_TRUE(fastRpcOpenedPlainly());
  mf_ZelN_UnloadFastRpc();
  EXPECT_EQ(support.unloads(), 1);
  support.refuse(false);
}

}  // namespace
}  // namespace vorta::ovra
