// PPG demosaic in four steps over three planes (0 blue, 1 green, 2 red): the merge places every
// sample in the plane of its colour and fills the 3-pixel border; green is interpolated at the red
// and blue pixels; then blue and red are completed, each over the 2x2 cells inside a 1-pixel margin.
// Every value is limited to 0..m.

// The plane of the sample at (r, c) under a filter word (2 bits per position, 0 blue, 1 green, 2 red).
inline int plane_at(uint filters, int r, int c) {
  return (int)((filters >> ((((r << 1) & 14) | (c & 1)) << 1)) & 3u);
}

__kernel void Knl_PPG_Merge(__global const short* raw, __global ushort* p0, __global ushort* p1,
                            __global ushort* p2, int width, int height, int pitch, uint filters, int m) {
  const int c = get_global_id(0);
  const int r = get_global_id(1);
  if (c >= width || r >= height) return;
  __global ushort* planes[3] = {p0, p1, p2};
  const int own = plane_at(filters, r, c);
  const size_t at = (size_t)r * pitch + c;
  const bool border = r < 3 || r >= height - 3 || c < 3 || c >= width - 3;
  uint sum[3] = {0, 0, 0};
  uint count[3] = {0, 0, 0};
  if (border) {
    for (int y = max(r - 1, 0); y <= min(r + 1, height - 1); ++y) {
      for (int x = max(c - 1, 0); x <= min(c + 1, width - 1); ++x) {
        const int k = plane_at(filters, y, x);
        sum[k] += (uint)clamp((int)raw[(size_t)y * width + x], 0, m);
        ++count[k];
      }
    }
  }
  for (int k = 0; k < 3; ++k) {
    int v = 0;
    if (k == own) {
      v = clamp((int)raw[(size_t)r * width + c], 0, m);
    } else if (border && count[k] != 0) {
      v = (int)((sum[k] + count[k] / 2) / count[k]);
    }
    planes[k][at] = (ushort)v;
  }
}

// The own-colour sample at (r, c).
inline int own_sample(__global const ushort* p0, __global const ushort* p1, __global const ushort* p2,
                      uint filters, int pitch, int r, int c) {
  const int k = plane_at(filters, r, c);
  const size_t at = (size_t)r * pitch + c;
  return k == 0 ? p0[at] : k == 1 ? p1[at] : p2[at];
}

// Green at the red and blue pixels, along the direction of the smaller gradient.
__kernel void Knl_PPG_InterG(__global const ushort* p0, __global ushort* p1, __global const ushort* p2,
                             int width, int pitch, int rowMargin, int colMargin, uint filters, int m) {
  const int r = rowMargin + get_global_id(1);
  const int c = colMargin + (plane_at(filters, r, 1) & 1) + 2 * (int)get_global_id(0);
  if (c >= width - colMargin) return;
  int guess[2], diff[2], lo[2], hi[2];
  for (int d = 0; d < 2; ++d) {
    const int dr = d, dc = 1 - d;
#define AT(k) own_sample(p0, p1, p2, filters, pitch, r + (k) * dr, c + (k) * dc)
    const int centre = AT(0);
    guess[d] = (AT(-1) + centre + AT(1) - ((AT(-2) + AT(2)) >> 1)) >> 1;
    diff[d] = (abs(AT(-2) - centre) + abs(AT(2) - centre) + abs(AT(-1) - AT(1))) * 3 +
              (abs(AT(3) - AT(1)) + abs(AT(-3) - AT(-1))) * 2;
    lo[d] = min(AT(-1), AT(1));
    hi[d] = max(AT(-1), AT(1));
#undef AT
  }
  const int d = diff[0] > diff[1] ? 1 : 0;
  p1[(size_t)r * pitch + c] = (ushort)clamp(clamp(guess[d], lo[d], hi[d]), 0, m);
}

// Completes plane `target` (0 blue, 2 red) in the 2x2 cell whose top-left pixel is (r0, c0): at the
// greens from the row or column neighbours of that colour, at the opposite colour along the
// diagonal of the smaller gradient.
inline void complete_cell(const int target, const uint filters, __global ushort* p0, __global const ushort* p1,
                          __global ushort* p2, int pitch, int r0, int c0, int m) {
  __global ushort* plane = target == 0 ? p0 : p2;
  for (int phase = 0; phase < 4; ++phase) {
    const int r = r0 + (phase >> 1);
    const int c = c0 + (phase & 1);
    const int own = plane_at(filters, r, c);
    const size_t at = (size_t)r * pitch + c;
    const int g = p1[at];
    int v;
    if (own == target) {
      continue;
    } else if (own == 1) {
      const bool along_row = plane_at(filters, r, c + 1) == target;
      const size_t a = along_row ? at - 1 : at - pitch;
      const size_t b = along_row ? at + 1 : at + pitch;
      v = (plane[a] + plane[b] + 2 * g - p1[a] - p1[b]) >> 1;
    } else {
      int diff[2], guess[2];
      for (int d = 0; d < 2; ++d) {
        const int dc = d == 0 ? 1 : -1;
        const size_t a = at - pitch - dc;
        const size_t b = at + pitch + dc;
        diff[d] = abs(plane[a] - plane[b]) + abs(p1[a] - g) + abs(p1[b] - g);
        guess[d] = plane[a] + plane[b] + 2 * g - p1[a] - p1[b];
      }
      v = diff[0] != diff[1] ? guess[diff[0] > diff[1] ? 1 : 0] >> 1 : (guess[0] + guess[1]) >> 2;
    }
    plane[at] = (ushort)clamp(v, 0, m);
  }
}

// The kernel table has one kernel per colour and pattern; each takes the pattern's word, the rows
// and columns left out at each edge, and the plane's width, inside which every cell lies.
#define PPG_COMPLETE(name, target)                                                                        \
  __kernel void name(__global ushort* p0, __global ushort* p1, __global ushort* p2, int width, int pitch, \
                     int rowMargin, int colMargin, uint filters, int m) {                                 \
    const int c0 = colMargin + 2 * (int)get_global_id(0);                                                 \
    if (c0 + 1 >= width) return;                                                                          \
    complete_cell(target, filters, p0, p1, p2, pitch, rowMargin + 2 * (int)get_global_id(1), c0, m);      \
  }

PPG_COMPLETE(Knl_PPG_InterB0, 0)
PPG_COMPLETE(Knl_PPG_InterB1, 0)
PPG_COMPLETE(Knl_PPG_InterB2, 0)
PPG_COMPLETE(Knl_PPG_InterB3, 0)
PPG_COMPLETE(Knl_PPG_InterR0, 2)
PPG_COMPLETE(Knl_PPG_InterR1, 2)
PPG_COMPLETE(Knl_PPG_InterR2, 2)
PPG_COMPLETE(Knl_PPG_InterR3, 2)
