#pragma once

#include <cstdint>

#include "ovra/format/block.h"

// The pitches of a caller's buffer that every backend's Input and Output layers honour. They count
// elements of the caller's type, each rounded up to the caller's quanta e0..e3 (powers of two).

namespace vorta::ovra {

/// Channel planes: element (b, k, z, y, x) at b batch + k volume + z plane + y row + x.
struct PlanarPitches {
  uint64_t row, plane, volume, batch;
};
inline PlanarPitches planarPitches(uint64_t c, uint64_t d, uint64_t h, uint64_t w, const uint32_t e[4]) {
  PlanarPitches p{};
  p.row = roundUp(w, e[0]);
  p.plane = roundUp(p.row * h, e[1]);
  p.volume = roundUp(p.plane * d, e[2]);
  p.batch = roundUp(p.volume * c, e[3]);
  return p;
}

/// Interleaved channels: element (b, k, z, y, x) at b batch + z plane + y row + x pixel + k.
struct InterleavedPitches {
  uint64_t pixel, row, plane, batch;
};
inline InterleavedPitches interleavedPitches(uint64_t c, uint64_t d, uint64_t h, uint64_t w,
                                             const uint32_t e[4]) {
  InterleavedPitches p{};
  p.pixel = roundUp(c, e[0]);
  p.row = roundUp(p.pixel * w, e[1]);
  p.plane = roundUp(p.row * h, e[2]);
  p.batch = roundUp(p.plane * d, e[3]);
  return p;
}

}  // namespace vorta::ovra
