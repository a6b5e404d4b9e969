#include "runtime/platform/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace vorta::platform {
namespace {

TEST(LibraryLoader, GoesThroughTheSupportLibraryWhenItLoads) {
  const LibraryLoader loader(VNDKSUPPORT_DOUBLE);
  ASSERT_TRUE(loader.throughSupport());
  void* self = dlopen(VNDKSUPPORT_DOUBLE, RTLD_NOW);
  auto calls = reinterpret_cast<int (*)()>(dlsym(self, "vndksupport_double_calls"));
  ASSERT_NE(calls, nullptr);
  const int before = calls();

  void* math = loader.open("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(math, nullptr);
  EXPECT_NE(findSymbol(math, "cos"), nullptr);
  EXPECT_EQ(loader.close(math), 0);
  EXPECT_EQ(loader.open("libnonexistent_vendor.so", RTLD_NOW), nullptr);
  EXPECT_EQ(calls() - before, 201);  // two loads, one unload
  dlclose(self);
}

TEST(LibraryLoader, FallsBackToDlopen) {
  // Missing, or present without the loader's entry points.
  for (const char* support : {"libnonexistent_support.so", "libm.so.6"}) {
    const LibraryLoader loader(support);
    EXPECT_FALSE(loader.throughSupport());
    void* math = loader.open("libm.so.6", RTLD_NOW);
    ASSERT_NE(math, nullptr);
    EXPECT_NE(findSymbol(math, "sin"), nullptr);
    EXPECT_EQ(loader.close(math), 0);
    EXPECT_EQ(loader.close(nullptr), 0);
  }
  EXPECT_EQ(findSymbol(nullptr, "sin"), nullptr);
  // This machine has no vendor-support library.
  void* math = openVendorLibrary("libm.so.6", RTLD_NOW);
  EXPECT_NE(math, nullptr);
  EXPECT_EQ(closeVendorLibrary(math), 0);
}

}  // namespace
}  // namespace vorta::platform
