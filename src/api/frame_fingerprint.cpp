#include "api/frame_fingerprint.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/mqv/parallel.h"

namespace vorta::api {
namespace {

constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kMix = 0xbf58476d1ce4e5b9ull;
constexpr int kLanes = 4;
// Rows per band: a band is digested on its own, so the pool shares out the bands of every frame.
constexpr int32_t kBandRows = 64;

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

bool hasPlane(const KoviOFFSCREEN& image) {
  return image.ppu8Plane[0] && image.i32Height > 0 && image.pi32Pitch[0] > 0;
}

int32_t bandCount(const KoviOFFSCREEN& image) {
  return hasPlane(image) ? (image.i32Height + kBandRows - 1) / kBandRows : 0;
}

uint64_t bandDigest(const KoviOFFSCREEN& image, int32_t band) {
  const size_t pitch = static_cast<size_t>(image.pi32Pitch[0]);
  const int32_t first = band * kBandRows;
  const int32_t rows = std::min(kBandRows, image.i32Height - first);
  return digest(image.ppu8Plane[0] + pitch * static_cast<size_t>(first), pitch * static_cast<size_t>(rows));
}

// The bands' digests in row order: the result depends on the bytes and the plane's shape only.
uint64_t combine(const uint64_t* bands, int32_t count, const KoviOFFSCREEN& image) {
  uint64_t h =
      static_cast<uint64_t>(image.pi32Pitch[0]) * kMultiplier ^ static_cast<uint64_t>(image.i32Height);
  for (int32_t b = 0; b < count; ++b) h = rotl(h ^ bands[b] * kMultiplier, 29) * kMix;
  return h ^ (h >> 31);
}

// Every slot's digest, the bands of all slots digested together over the image core's pool.
void digestSlots(const KoviOFFSCREEN* slots, int32_t count, uint64_t* out) {
  std::vector<int32_t> firstBand(static_cast<size_t>(count) + 1, 0);
  for (int32_t i = 0; i < count; ++i) firstBand[i + 1] = firstBand[i] + bandCount(slots[i]);
  std::vector<uint64_t> bands(static_cast<size_t>(firstBand[count]));
  mqv::parallel_for(Range(0, firstBand[count]), [&](const Range& r) {
    int32_t slot = 0;
    for (int b = r.start; b < r.end; ++b) {
      while (firstBand[slot + 1] <= b) ++slot;
      bands[b] = bandDigest(slots[slot], b - firstBand[slot]);
    }
  });
  for (int32_t i = 0; i < count; ++i) {
    out[i] = hasPlane(slots[i]) ? combine(bands.data() + firstBand[i], bandCount(slots[i]), slots[i]) : 0;
  }
}

}  // namespace

uint64_t planeFingerprint(const KoviOFFSCREEN& image) {
  uint64_t d = 0;
  digestSlots(&image, 1, &d);
  return d;
}

SlotFingerprints takeFingerprints(const KoviOFFSCREEN* slots, int32_t count) {
  SlotFingerprints f;
  f.count = count;
  digestSlots(slots, count, f.digest);
  return f;
}

uint32_t changedSlots(const SlotFingerprints& before, const KoviOFFSCREEN* slots) {
  uint64_t after[32] = {};
  digestSlots(slots, before.count, after);
  uint32_t changed = 0;
  for (int32_t i = 0; i < before.count; ++i) {
    if (after[i] != before.digest[i]) changed |= 1u << i;
  }
  return changed;
}

}  // namespace vorta::api
