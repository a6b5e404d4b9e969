/*
 * Exercises buffer allocation through a handle whose first word selects the kind of memory: shared
 * memory with a descriptor, memory the caller already holds, or the heap. Malloc and free both go
 * through that handle, so the kind set for an allocation stays in place until its free.
 */
#include "image/mqv/ion_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/platform/rpcmem.h"

namespace vorta::mqv {
namespace {

TEST(IonBuffer, KindOneIsSharedMemoryWithADescriptor) {
  uint32_t* handle = nullptr;
  ASSERT_EQ(vortahdr_ion_init(&handle), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(*handle, kIonRpcmem);
  void* ptr = nullptr;
  // The check for fd >= 0 can pass only if malloc overwrites this negative start value.
  int32_t fd = -7;
  ASSERT_EQ(vortahdr_ion_malloc(handle, 1 << 20, &ptr, &fd), 0);
  ASSERT_NE(ptr, nullptr);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(rpcmem_to_fd(ptr), fd);
  std::memset(ptr, 1, 1 << 20);
  EXPECT_EQ(vortahdr_ion_free(handle, 1 << 20, ptr, fd), 0);
  EXPECT_EQ(rpcmem_to_fd(ptr), -1);  // given back
  EXPECT_EQ(vortahdr_ion_free(handle, 0, nullptr, 0), 0);
  EXPECT_EQ(vortahdr_ion_uninit(handle), 0);
}

TEST(IonBuffer, CallerMemoryAndHeapKinds) {
  uint32_t* handle = nullptr;
  ASSERT_EQ(vortahdr_ion_init(&handle), 0);
  int marker = 0;
  // With both kinds malloc has to leave ptr and fd as they came in, so &marker and 42 come back
  // unchanged.
  for (uint32_t kind : {kIonCallerMemory, kIonCallerMemoryToo}) {
    *handle = kind;
    void* ptr = &marker;
    int32_t fd = 42;
    EXPECT_EQ(vortahdr_ion_malloc(handle, 4096, &ptr, &fd), 0);
    EXPECT_EQ(ptr, &marker);
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(vortahdr_ion_free(handle, 4096, &marker, 42), 0);  // frees nothing
  }
  *handle = kIonHeap;
  void* ptr = nullptr;
  int32_t fd = -1;
  ASSERT_EQ(vortahdr_ion_malloc(handle, 100, &ptr, &fd), 0);
  EXPECT_NE(ptr, nullptr);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(vortahdr_ion_free(handle, 100, ptr, fd), 0);

  EXPECT_EQ(vortahdr_ion_malloc(handle, -1, &ptr, &fd), 2);
  EXPECT_EQ(vortahdr_ion_malloc(nullptr, 8, &ptr, &fd), 2);
  EXPECT_EQ(vortahdr_ion_init(nullptr), 2);
  vortahdr_ion_uninit(handle);
}

}  // namespace
}  // namespace vorta::mqv
