/*
 * Hands out and takes back ranges of a block through a free list kept inside that block, and
 * builds tensor records and index lists on top. Searches run from the highest entry index down to
 * 0, which is ascending offset order, so the tail is tried last. Freed ranges join neighbours they
 * touch. No size is stored with an allocation, so a caller must free with the size it requested.
 */
#include "ovra/format/pool.h"

#include <cstdio>
#include <cstring>

#include "ovra/format/net_header.h"
#include "ovra/format/tensor.h"

namespace vorta::ovra {
namespace {

constexpr uint32_t kUnit = 8;
constexpr uint32_t kLargestRequest = 0xFFFFFFF8u;  // anything larger would round to 0

uint32_t& blockSizeOf(Net* b) { return header(b)->blockSize; }
uint32_t& freeCountOf(Net* b) { return header(b)->freeCount; }

// Entry i lies at size - 8 * (freeCount - i).
PoolEntry* entryAt(Net* b, uint32_t i) {
  // Positions depend on freeCount, so a pointer taken before the count changes may stand for
  // another index afterwards.
  return at<PoolEntry>(b, blockSizeOf(b) - kUnit * (freeCountOf(b) - i));
}

// Moves entries [0, count) one slot towards the block's end (up) or start (down).
void shiftEntries(Net* b, uint32_t count, bool up) {
  if (count == 0) return;
  PoolEntry* first = entryAt(b, 0);
  std::memmove(up ? first + 1 : first - 1, first, count * sizeof(PoolEntry));
}

// Removes entry i (i > 0): the entries below it move up one slot and the tail regains the slot.
void removeEntry(Net* b, uint32_t i) {
  shiftEntries(b, i, true);
  --freeCountOf(b);
  // Looked up after the decrement, index 0 is the tail in its new slot.
  entryAt(b, 0)->size += kUnit;
}

}  // namespace

uint32_t mf_ZelN_PoolAlloc(Net* block, uint32_t size) {
  if (size == 0 || size > kLargestRequest) return 0;
  const uint32_t need = (size + 7) & ~7u;
  for (uint32_t i = freeCountOf(block); i-- > 0;) {
    PoolEntry* e = entryAt(block, i);
    if (e->size < need) continue;
    const uint32_t offset = e->offset;
    // The front of the range is handed out, so the entry keeps its slot and the order holds; a
    // request of 13 bytes moves it on by 16.
    if (e->size > need) {
      e->offset += need;
      e->size -= need;
      return offset;
    }
    if (i == 0) return 0;  // would consume the tail block that holds the list
    removeEntry(block, i);
    return offset;
  }
  return 0;
}

void mf_ZelN_PoolFree(Net* block, uint32_t offset, uint32_t size) {
  if (offset == 0 || size == 0 || size > kLargestRequest) return;
  const uint32_t len = (size + 7) & ~7u;
  for (uint32_t i = freeCountOf(block); i-- > 0;) {
    PoolEntry* e = entryAt(block, i);
    if (e->offset < offset) {
      // Lower ranges that do not end at this offset are passed over; the first entry above then
      // decides between growing and inserting.
      if (e->offset + e->size != offset) continue;
      e->size += len;
      if (i > 0) {
        PoolEntry* next = entryAt(block, i - 1);
        if (offset + len == next->offset) {
          e->size += next->size;
          // When the absorbed neighbour is the tail, dropping the count alone turns entry 1 into
          // entry 0, so nothing has to shift.
          if (i - 1 == 0) {
            --freeCountOf(block);
            entryAt(block, 0)->size += kUnit;
          } else {
            removeEntry(block, i - 1);
          }
        }
      }
      return;
    }
    if (offset + len == e->offset) {
      e->offset = offset;
      e->size += len;
      return;
    }
    // A new entry takes this slot; this entry and those below it move one slot down into the tail.
    // When the tail cannot give up a slot, the range stays unrecorded.
    if (entryAt(block, 0)->size <= kUnit) return;
    shiftEntries(block, i + 1, false);
    // The count must rise before the next lookups, so that i + 1 names the slot just vacated.
    ++freeCountOf(block);
    *entryAt(block, i + 1) = {offset, len};
    entryAt(block, 0)->size -= kUnit;
    return;
  }
}

Net* mf_ZelN_PoolInit(void* block, uint32_t size) {
  if (block == nullptr || size < 17) return nullptr;
  Net* b = static_cast<Net*>(block);
  size &= ~7u;
  store<uint32_t>(b, 0, size);
  store<uint32_t>(b, 4, 1);
  // A size of 100 is cut to 96: the entry lies at byte 88 and describes 80 bytes from offset 8.
  store<PoolEntry>(b, size - kUnit, {8, size - 16});
  return b;
}

void mf_ZelN_PoolReport(const Net* block) {
  const NetHeader* h = header(block);
  std::printf("\tMemory Size = %d Free Count = %d\n", h->blockSize, h->freeCount);
  uint32_t total = 0;
  for (uint32_t i = h->freeCount; i-- > 0;) {
    const PoolEntry e = poolEntry(block, i);
    std::printf("\tBase = %d Size = %d\n", e.offset, e.size);
    total += e.size;
  }
  std::printf("\tTotal free count = %d Bytes\n", total);
}

PoolEntry poolEntry(const Net* block, uint32_t i) {
  const NetHeader* h = header(block);
  return load<PoolEntry>(block, h->blockSize - kUnit * (h->freeCount - i));
}

// Needs blockSize, freeCount and poolStart already in the header, since they place and fill the
// entry.
void seedPool(Net* net) {
  NetHeader* h = header(net);
  store<PoolEntry>(net, h->blockSize - kUnit * h->freeCount,
                   {h->poolStart, h->blockSize - h->poolStart - kUnit});
}

uint32_t mf_ZelN_NewTensor(Net* block) {
  const uint32_t offset = mf_ZelN_PoolAlloc(block, kTensorSize);
  if (offset == 0) return 0;
  Tensor* t = at<Tensor>(block, offset);
  // The pool does not clear what it hands out, so the record is zeroed before its nonzero defaults
  // are set.
  std::memset(t, 0, sizeof(Tensor));
  t->dataType = static_cast<uint32_t>(DType::kFloat32);
  for (uint32_t& word : t->extents) word = 1;
  for (uint32_t k = 0; k < 5; ++k) dimsOf(*t)[k] = 1;
  t->scale = 1.0f;
  return offset;
}

void mf_ZelN_PoolFreeTensor(Net* block, uint32_t offset) { mf_ZelN_PoolFree(block, offset, kTensorSize); }

void mf_ZelN_ListInit(Net* net, IndexList* list, uint32_t count) {
  *list = {0, count};
  if (count < 2) return;
  // The limit keeps count * 4 from wrapping: 0x3FFFFFFE elements take 0xFFFFFFF8 bytes, the
  // largest request the pool accepts. On failure the list ends up empty, so a caller can tell by
  // its count.
  const uint32_t offset = count > 0x3FFFFFFEu ? 0 : mf_ZelN_PoolAlloc(net, count * 4);
  if (offset == 0) {
    *list = {0, 0};
    return;
  }
  std::memset(net + offset, 0, count * 4);
  list->valueOrOffset = offset;
}

void mf_ZelN_ListFree(Net* net, IndexList* list) {
  // A list of one owns no pool memory and keeps its inline value and count.
  if (list->count < 2) return;
  if (list->valueOrOffset != 0) {
    mf_ZelN_PoolFree(net, list->valueOrOffset, list->count * 4);
    list->valueOrOffset = 0;
  }
  list->count = 0;
}

}  // namespace vorta::ovra
