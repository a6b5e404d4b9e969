#include "image/mqv/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/mqv/error.h"

namespace vorta::mqv {

// The raw heap pointer is kept in the 8 bytes just below the aligned address.
constexpr size_t kAllocSlack = kBlockAlignment + 8;

void* fastMalloc(size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kAllocSlack));
  if (!raw) {
    MQV_Error(kStsNoMem, "Failed to allocate %d buffer", static_cast<int>(size + kAllocSlack));
  }
  const auto aligned = (reinterpret_cast<uintptr_t>(raw) + kAllocSlack - 1) & ~uintptr_t{kBlockAlignment - 1};
  auto* block = reinterpret_cast<unsigned char*>(aligned);
  std::memcpy(block - sizeof raw, &raw, sizeof raw);
  return block;
}

void fastFree(void* ptr) {
  if (!ptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<unsigned char*>(ptr) - sizeof raw, sizeof raw);
  std::free(raw);
}

}  // namespace vorta::mqv
