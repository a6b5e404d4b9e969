/*
 * Turns the pixels around a point into a 256-bit string and counts the bits in which two such
 * strings differ. The test table is built at compile time and shared by all calls, so any two
 * descriptors made here compare bit for bit. patch_descriptor sums the patch into an integral
 * image once, after which a box sum costs four lookups.
 */
#include "image/tracking/descriptor.h"

#include <algorithm>
#include <bit>

namespace vorta::tracking {
namespace {

// A box reaches at most 13 + 3 = 16 pixels from the point, within the 18 held here. Wider offsets
// or boxes need a larger radius, or the lookups leave the integral image.
constexpr int kPatchRadius = 18;
constexpr int kPatch = 2 * kPatchRadius + 1;
constexpr int kBoxRadius = 3;
constexpr int kMinOffset = -13;
constexpr int kOffsetSpan = 26;  // offsets in -13 .. 12

// The leading tests are fixed; the others are drawn once from a fixed seed over the same range, so
// every build and every frame uses the same pattern.
constexpr BoxPair kFixedTests[] = {
    {8, -3, 9, 5},   {4, 2, 7, -12},    {2, -13, 2, 12},   {1, -7, 1, 6},
    {-11, 9, -8, 2}, {7, -12, 12, -13}, {-2, -10, -2, -4}, {10, 4, 11, 9},
};
constexpr BoxPair kLastTest = {-1, -6, 0, -11};

constexpr std::array<BoxPair, 256> make_tests() {
  std::array<BoxPair, 256> t{};
  uint32_t state = 0x2545F491u;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return static_cast<int8_t>(kMinOffset + static_cast<int>((state >> 16) % kOffsetSpan));
  };
  for (size_t i = 0; i < t.size(); ++i) {
    if (i < std::size(kFixedTests)) {
      t[i] = kFixedTests[i];
      continue;
    }
    BoxPair p{};
    // Redrawn when both boxes coincide: such a test compares a sum with itself, so its bit would
    // be 0 for every point.
    do {
      p = {next(), next(), next(), next()};
    } while (p.x1 == p.x2 && p.y1 == p.y2);
    t[i] = p;
  }
  t.back() = kLastTest;
  return t;
}

constexpr std::array<BoxPair, 256> kTests = make_tests();

}  // namespace

const std::array<BoxPair, 256>& descriptor_tests() { return kTests; }

Descriptor patch_descriptor(GrayView image, int x, int y) {
  // Integral image of the 37x37 patch, with a zero first row and column.
  int32_t integral[kPatch + 1][kPatch + 1] = {};
  for (int r = 0; r < kPatch; ++r) {
    const int sy = std::clamp(y - kPatchRadius + r, 0, image.height - 1);
    const uint8_t* row = image.row(sy);
    int32_t run = 0;
    for (int c = 0; c < kPatch; ++c) {
      run += row[std::clamp(x - kPatchRadius + c, 0, image.width - 1)];
      integral[r + 1][c + 1] = integral[r][c + 1] + run;
    }
  }
  auto box = [&](int dx, int dy) {
    const int c0 = kPatchRadius + dx - kBoxRadius;
    const int r0 = kPatchRadius + dy - kBoxRadius;
    const int c1 = c0 + 2 * kBoxRadius + 1;
    const int r1 = r0 + 2 * kBoxRadius + 1;
    return integral[r1][c1] - integral[r0][c1] - integral[r1][c0] + integral[r0][c0];
  };
  Descriptor d{};
  for (int b = 0; b < kDescriptorBytes; ++b) {
    uint8_t byte = 0;
    for (int k = 0; k < 8; ++k) {
      const BoxPair& t = kTests[8 * b + k];
      // Equal sums give 0, so a uniform patch yields an all-zero descriptor.
      if (box(t.x1, t.y1) > box(t.x2, t.y2)) byte |= static_cast<uint8_t>(1u << k);
    }
    d[b] = byte;
  }
  return d;
}

int hamming_distance(const Descriptor& a, const Descriptor& b) {
  int n = 0;
  for (int i = 0; i < kDescriptorBytes; ++i) n += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return n;
}

}  // namespace vorta::tracking
