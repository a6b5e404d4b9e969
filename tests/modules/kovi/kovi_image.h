#pragma once

// Test images for the Kovi kernels: every plane is its own block of exactly pitch x rows, so that a
// read or write past a plane's end is caught by the address sanitiser.

#include <gtest/gtest.h>
#include <vorta/kovi.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace vorta::testing {

struct KoviImage {
  uint32_t format;
  int32_t width, height;
  int32_t pitch;  ///< in samples
  int32_t sampleBytes;
  bool twoPlane;
  std::vector<uint8_t> luma, chroma;

  static KoviImage make(uint32_t format, int32_t width, int32_t height, int32_t padding = 0) {
    KoviImage im{format, width, height, width + padding, format == 0xF02 ? 2 : 1, format != KOVI_PAF_GRAY8,
                 {},     {}};
    im.luma.assign(static_cast<size_t>(im.pitch) * im.sampleBytes * height, 0);
    if (im.twoPlane) im.chroma.assign(static_cast<size_t>(im.pitch) * im.sampleBytes * (height / 2), 0);
    return im;
  }

  KoviOFFSCREEN record() {
    KoviOFFSCREEN r{};
    r.u32PixelArrayFormat = format;
    r.i32Width = width;
    r.i32Height = height;
    r.ppu8Plane[0] = luma.data();
    r.ppu8Plane[1] = twoPlane ? chroma.data() : nullptr;
    r.pi32Pitch[0] = pitch;
    r.pi32Pitch[1] = twoPlane ? pitch : 0;
    return r;
  }

  uint32_t at(const std::vector<uint8_t>& plane, int32_t x, int32_t y) const {
    const size_t i = (static_cast<size_t>(y) * pitch + x) * sampleBytes;
    if (sampleBytes == 1) return plane[i];
    uint16_t v;
    std::memcpy(&v, &plane[i], 2);
    return v;
  }

  void fillRandom(uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t mask = sampleBytes == 1 ? 0xFF : 0xFFFF;
    for (auto* plane : {&luma, &chroma}) {
      for (size_t i = 0; i < plane->size(); i += sampleBytes) {
        const uint32_t v = rng() & mask;
        std::memcpy(&(*plane)[i], &v, sampleBytes);  // little-endian on both targets
      }
    }
  }
};

/// Luma and whole chroma pairs of two images of one size and format.
inline void expectSameImage(const KoviImage& a, const KoviImage& b, const char* what) {
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x)
      ASSERT_EQ(a.at(a.luma, x, y), b.at(b.luma, x, y)) << what << " luma " << x << "," << y;
  }
  for (int y = 0; a.twoPlane && y < a.height / 2; ++y) {
    for (int x = 0; x < a.width / 2 * 2; ++x) {
      ASSERT_EQ(a.at(a.chroma, x, y), b.at(b.chroma, x, y)) << what << " chroma " << x << "," << y;
    }
  }
}

}  // namespace vorta::testing
