#pragma once

// What a shot leaves in the host's frames. Without hard copy the engine works on the host's planes in
// place, so a frame that a run wrote into no longer holds what the host added.

#include <vorta/kovi.h>

#include <cstdint>

namespace vorta::api {

/// A 64-bit digest of plane 0's rows (pitch x height bytes). Two planes that differ in any byte differ
/// in their digest but for a chance of about 2^-64. The rows are digested in bands of 64 over the image
/// core's pool and the bands' digests combined in row order, so the value does not depend on the
/// number of threads.
uint64_t planeFingerprint(const KoviOFFSCREEN& image);

/// The digests of slots 0 to count - 1.
struct SlotFingerprints {
  uint64_t digest[32] = {};
  int32_t count = 0;
};
SlotFingerprints takeFingerprints(const KoviOFFSCREEN* slots, int32_t count);
/// Bit i: slot i's plane no longer has the digest it had in `before`.
uint32_t changedSlots(const SlotFingerprints& before, const KoviOFFSCREEN* slots);

}  // namespace vorta::api
