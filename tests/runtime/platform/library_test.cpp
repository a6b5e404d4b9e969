/*
 * Checks how LibraryLoader picks its way of opening libraries. With a support library that has
 * both entry points, loads and unloads go through it, and a double counts them. Plain dlopen takes
 * over only when the support library itself can't be loaded.
 */
#include "runtime/platform/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace vorta::platform {
namespace {

TEST(LibraryLoader, GoesThroughTheSupportLibraryWhenItLoads) {
  const LibraryLoader loader(VNDKSUPPORT_DOUBLE);
  ASSERT_TRUE(loader.throughSupport());
  // Opening the double again gives the copy already loaded, so this handle sees the counters that
  // the loader's calls change.
  void* self = dlopen(VNDKSUPPORT_DOUBLE, RTLD_NOW);
  auto calls = reinterpret_cast<int (*)()>(dlsym(self, "vndksupport_double_calls"));
  ASSERT_NE(calls, nullptr);
  // The counters are statics and may already hold earlier calls, so only the difference is
  // compared.
  const int before = calls();

  void* math = loader.open("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(math, nullptr);
  EXPECT_NE(findSymbol(math, "cos"), nullptr);
  EXPECT_EQ(loader.close(math), 0);
  EXPECT_EQ(loader.open("libnonexistent_vendor.so", RTLD_NOW), nullptr);
  // The double counts before it calls dlopen, so the failed open counts as a load too: 2 * 100 + 1
  // = 201.
  EXPECT_EQ(calls() - before, 201);  // two loads, one unload
  dlclose(self);
}

TEST(LibraryLoader, FallsBackToDlopenWithoutTheSupportLibrary) {
  {
    const LibraryLoader loader("libnonexistent_support.so");
    EXPECT_FALSE(loader.throughSupport());
    EXPECT_FALSE(loader.supportLoaded());
    EXPECT_EQ(loader.missingEntry(), nullptr);
    void* math = loader.open("libm.so.6", RTLD_NOW);
    ASSERT_NE(math, nullptr);
    EXPECT_NE(findSymbol(math, "sin"), nullptr);
    EXPECT_EQ(loader.close(math), 0);
    EXPECT_EQ(loader.close(nullptr), 0);
  }
  // Present without one of the loader's entry points: nothing opens, not even through dlopen.
  const struct {
    const char* support;
    const char* missing;
  } halves[] = {{"libm.so.6", "android_load_sphal_library"},
                {VNDKSUPPORT_LOAD_ONLY, "android_unload_sphal_library"}};
  // libm lacks both entry points and the load entry is the one reported; the load-only double
  // lacks just the unload entry.
  for (const auto& half : halves) {
    const LibraryLoader loader(half.support);
    EXPECT_FALSE(loader.throughSupport()) << half.support;
    EXPECT_TRUE(loader.supportLoaded()) << half.support;
    EXPECT_STREQ(loader.missingEntry(), half.missing);
    EXPECT_EQ(loader.open("libm.so.6", RTLD_NOW), nullptr) << half.support;
  }
  EXPECT_EQ(findSymbol(nullptr, "sin"), nullptr);
  // This machine has no vendor-support library.
  void* math = openVendorLibrary("libm.so.6", RTLD_NOW);
  EXPECT_NE(math, nullptr);
  EXPECT_EQ(closeVendorLibrary(math), 0);
}

}  // namespace
}  // namespace vorta::platform
