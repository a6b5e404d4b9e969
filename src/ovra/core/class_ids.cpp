/*
 * Reads type words, which hold either a tagged class id or a plain index into kClassIds. Tagged
 * words go through one bisection, whose 0xFFFFFFFF miss becomes -1 for the signed callers; plain
 * ones need only a range check.
 */
#include "ovra/core/class_ids.h"

#include "ovra/format/codes.h"

namespace vorta::ovra {

uint32_t mf_ZelN_FindSorted(const uint32_t* array, int32_t count, uint32_t key) {
  int32_t low = 0;
  int32_t high = count - 1;
  while (low <= high) {
    const int32_t middle = low + (high - low) / 2;
    if (array[middle] == key) return static_cast<uint32_t>(middle);
    if (array[middle] > key) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return 0xFFFFFFFFu;
}

int32_t classIndexOf(uint32_t id) {
  const uint32_t i = mf_ZelN_FindSorted(kClassIds.data(), static_cast<int32_t>(kClassCount), id);
  return i == 0xFFFFFFFFu ? -1 : static_cast<int32_t>(i);
}

int32_t resolveTypeWord(uint32_t* typeWord) {
  const uint32_t word = *typeWord;
  if ((word & kTagBit) == 0) return word < kClassCount ? static_cast<int32_t>(word) : -1;
  const int32_t index = classIndexOf(word & ~kTagBit);
  if (index >= 0) *typeWord = static_cast<uint32_t>(index);
  return index;
}

uint32_t classIdOfWord(uint32_t typeWord) {
  // Index 0 also yields 0, since entry 0 of the table is id 0, so callers can't tell it from an
  // unknown word.
  if ((typeWord & kTagBit) != 0) return classIndexOf(typeWord & ~kTagBit) >= 0 ? typeWord & ~kTagBit : 0;
  return typeWord < kClassCount ? kClassIds[typeWord] : 0;
}

}  // namespace vorta::ovra
