/*
 * Stores the pointer malloc returned in the 8 bytes before each aligned heap block, where the
 * matching free function finds it again. Slice blocks carry no such pointer, so the caller must
 * remember where a block came from and say so when freeing it.
 */
#include "ovra/core/memory.h"

#include <cstdlib>
#include <cstring>

namespace vorta::ovra {

void* mf_ZelN_FastMalloc_Align16Byte(uint64_t n) {
  if (n > UINT64_MAX - 24) return nullptr;
  auto* raw = static_cast<uint8_t*>(std::malloc(n + 24));
  if (raw == nullptr) return nullptr;
  // Adding 23 before rounding down leaves at least 8 bytes for the stored pointer: a raw address
  // ending in 0x8 moves up by 8, one ending in 0x0 by 16.
  auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 23) & ~uintptr_t{15});
  std::memcpy(aligned - 8, &raw, sizeof(raw));
  return aligned;
}

void mf_ZelN_FastFree_Align16Byte(void* block) {
  if (block == nullptr) return;
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(block) - 8, sizeof(raw));
  std::free(raw);
}

void* mf_ZelN_WorkspaceAlloc(uint64_t n, int32_t* remaining, void** slice) {
  const int64_t left = *remaining;
  if (*slice != nullptr && n <= INT32_MAX && left >= static_cast<int64_t>(n) + 16) {
    *remaining = static_cast<int32_t>(left - static_cast<int64_t>(n) - 16);
    return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(*slice) + 15) & ~uintptr_t{15});
  }
  if (left == 0 && *slice == nullptr) return mf_ZelN_FastMalloc_Align16Byte(n);
  return nullptr;
}

void mf_ZelN_WorkspaceFree(void* block, uint32_t fromSlice) {
  if (fromSlice == 0) mf_ZelN_FastFree_Align16Byte(block);
}

}  // namespace vorta::ovra
