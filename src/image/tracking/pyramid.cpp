/*
 * Builds image pyramids and gradient planes from 8-bit views. The filters keep one row of vertical
 * 1-2-1 sums in an int scratch row, refilled for each output row; the overloads without that
 * pointer allocate it and forward. build_pyramid copies the frame into level 0, then filters each
 * level from the one before it, lending the same row to all of them.
 */
#include "image/tracking/pyramid.h"

#include <algorithm>

namespace vorta::tracking {

void downsample_binomial(GrayView src, Plane8& dst) {
  ManagedVector<int> row(static_cast<size_t>(src.width), ManagedAllocator<int>(dst.pixels.get_allocator()));
  downsample_binomial(src, dst, row.data());
}

void downsample_binomial(GrayView src, Plane8& dst, int* sums) {
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* up = src.row(std::max(2 * y - 1, 0));
    const uint8_t* mid = src.row(2 * y);
    const uint8_t* down = src.row(std::min(2 * y + 1, src.height - 1));
    for (int x = 0; x < src.width; ++x) sums[x] = up[x] + 2 * mid[x] + down[x];
    uint8_t* out = dst.row(y);
    for (int x = 0; x < dst.width; ++x) {
      const int left = sums[std::max(2 * x - 1, 0)];
      const int right = sums[std::min(2 * x + 1, src.width - 1)];
      // The weights add up to 16, so the shift by 4 returns to sample range: a flat 255 area sums
      // to 4080 and gives 255.
      out[x] = static_cast<uint8_t>((left + 2 * sums[2 * x] + right) >> 4);
    }
  }
}

void gradients(GrayView src, GradientPlane& gx, GradientPlane& gy) {
  ManagedVector<int> row(static_cast<size_t>(src.width), ManagedAllocator<int>(gx.pixels.get_allocator()));
  gradients(src, gx, gy, row.data());
}

void gradients(GrayView src, GradientPlane& gx, GradientPlane& gy, int* column_sums) {
  const int w = src.width;
  const int h = src.height;
  gx.resize(w, h);
  gy.resize(w, h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* up = src.row(std::max(y - 1, 0));
    const uint8_t* mid = src.row(y);
    const uint8_t* down = src.row(std::min(y + 1, h - 1));
    for (int x = 0; x < w; ++x) column_sums[x] = up[x] + 2 * mid[x] + down[x];
    int8_t* ox = gx.row(y);
    int8_t* oy = gy.row(y);
    for (int x = 0; x < w; ++x) {
      const int xl = std::max(x - 1, 0);
      const int xr = std::min(x + 1, w - 1);
      // The difference lies within 4 * 255 = 1020 either way, so the result runs from -128 to 127.
      // The shift rounds toward minus infinity: a difference of 1 gives 0, but -1 gives -1.
      ox[x] = static_cast<int8_t>((column_sums[xr] - column_sums[xl]) >> 3);
      const int below = down[xl] + 2 * down[x] + down[xr];
      const int above = up[xl] + 2 * up[x] + up[xr];
      oy[x] = static_cast<int8_t>((below - above) >> 3);
    }
  }
}

void build_pyramid(GrayView level0, int levels, ManagedVector<Plane8>& out) {
  ManagedVector<int> row(static_cast<size_t>(level0.width), ManagedAllocator<int>(out.get_allocator()));
  build_pyramid(level0, levels, out, row.data());
}

void build_pyramid(GrayView level0, int levels, ManagedVector<Plane8>& out, int* row) {
  // levels must be at least 1, since out[0] is used at once. Planes added here are
  // default-constructed and take their pixels from the heap; planes already present keep their
  // manager.
  out.resize(static_cast<size_t>(levels));
  out[0].resize(level0.width, level0.height);
  for (int y = 0; y < level0.height; ++y) std::copy_n(level0.row(y), level0.width, out[0].row(y));
  for (int k = 1; k < levels; ++k) {
    out[k].resize(level0.width >> k, level0.height >> k);
    downsample_binomial(view_of(out[k - 1]), out[k], row);
  }
}

}  // namespace vorta::tracking
