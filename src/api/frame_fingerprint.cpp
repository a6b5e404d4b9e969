#include "api/frame_fingerprint.h"

#include <cstring>

namespace vorta::api {
namespace {

constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kMix = 0xbf58476d1ce4e5b9ull;
constexpr int kLanes = 4;

uint64_t rotl(uint64_t v, int s) { return (v << s) | (v >> (64 - s)); }

// Four independent lanes keep the multiplier busy; each word's place enters through its lane and
// the order of the lanes' steps.
uint64_t digest(const uint8_t* p, size_t bytes) {
  uint64_t lane[kLanes] = {1, 2, 3, 4};
  size_t i = 0;
  for (; i + 8 * kLanes <= bytes; i += 8 * kLanes) {
    for (int k = 0; k < kLanes; ++k) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      lane[k] = rotl(lane[k] + w * kMultiplier, 31) * kMix;
    }
  }
  uint64_t tail = 0;
  for (int s = 0; i < bytes; ++i, s += 8) tail ^= uint64_t{p[i]} << (s % 64);
  uint64_t h = bytes * kMultiplier ^ tail;
  for (uint64_t v : lane) h = rotl(h ^ v * kMultiplier, 27) * kMix;
  return h ^ (h >> 31);
}

}  // namespace

uint64_t planeFingerprint(const KoviOFFSCREEN& image) {
  if (!image.ppu8Plane[0] || image.i32Height <= 0 || image.pi32Pitch[0] <= 0) return 0;
  return digest(image.ppu8Plane[0],
                static_cast<size_t>(image.pi32Pitch[0]) * static_cast<size_t>(image.i32Height));
}

SlotFingerprints takeFingerprints(const KoviOFFSCREEN* slots, int32_t count) {
  SlotFingerprints f;
  f.count = count;
  for (int32_t i = 0; i < count; ++i) f.digest[i] = planeFingerprint(slots[i]);
  return f;
}

uint32_t changedSlots(const SlotFingerprints& before, const KoviOFFSCREEN* slots) {
  uint32_t changed = 0;
  for (int32_t i = 0; i < before.count; ++i) {
    if (planeFingerprint(slots[i]) != before.digest[i]) changed |= 1u << i;
  }
  return changed;
}

}  // namespace vorta::api
