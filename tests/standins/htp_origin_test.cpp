/*
 * Loads a library that links the HTP wrapper and calls through it; 7 means the wrapper's clock
 * call returned 0.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(HtpWrapper, FoundBesideTheLibraryThatNeedsIt) {
  void* user = dlopen(ORIGIN_USER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(user, nullptr) << dlerror();
  auto clock = reinterpret_cast<uint32_t (*)()>(dlsym(user, "origin_user_clock"));
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock(), 7u);
  dlclose(user);
}

}  // namespace
