// A frame linearised in place and its 11-bit luminance at half size, for frames fused before the
// network. Every sample goes through its cell position's table (black level, white balance and gain
// of the frame, rows chosen by the Bayer pattern); with lens shading it then takes the Q12 gain of
// its position, interpolated from the run's lens-shading grid; the luminance is the table of the
// cell's mean.
#pragma OPENCL FP_CONTRACT OFF

#define TABLE_MID 32768

// The grid holds one float4 per node: the gains of cell positions 0 to 3. The gain at half-size
// column x is interpolated along the grid's row y in Q12, limited to 32767.
inline int row_gain(__global const float* grid, int gridCols, int y, int x0, float t, int k) {
  __global const float* g = grid + 4 * (y * gridCols + x0) + k;
  const float a = g[0], b = g[x0 + 1 < gridCols ? 4 : 0];
  return (short)min((int)((a + t * (b - a)) * 4096.0f), 32767);
}

inline void luminary(__global short* frame, int frameStep, __global const short* tables, uint positionRows,
                     bool shade, __global const float* grid, int gridCols, int gridRows, float sx, float sy,
                     int ox, int oy, __global short* lum, int lumStep, int lumCols, int lumRows) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (c >= lumCols || r >= lumRows) return;
  __global const short* lumTable = tables + 4 * 65536 + TABLE_MID;
  // The grid maps [0, half frame] onto [0, grid size - 1]: the node before this cell and the way to
  // the next, along the row and down the column.
  const float x = sx * ((float)(ox + c) + 0.5f), y = sy * ((float)(oy + r) + 0.5f);
  const int x0 = (int)x, y0 = (int)y, y1 = min(y0 + 1, gridRows - 1);
  const float t = x - (float)x0;
  const int f = (int)((y - (float)y0) * 4096.0f);
  int sum = 0;
  for (int k = 0; k < 4; ++k) {
    __global short* sample = frame + (2 * r + (k >> 1)) * frameStep + 2 * c + (k & 1);
    const int row = (positionRows >> (2 * k)) & 3;
    int v = tables[row * 65536 + TABLE_MID + *sample];
    if (shade) {
      const int top = row_gain(grid, gridCols, y0, x0, t, k), bottom = row_gain(grid, gridCols, y1, x0, t, k);
      const int gain = clamp(((4096 - f) * top + f * bottom) >> 12, -32768, 32767);
      v = clamp((gain * v + 2048) >> 12, -16384, 16383);
    }
    *sample = (short)v;
    sum += v;
  }
  lum[r * lumStep + c] = lumTable[sum >> 2];
}

// The three forms of the layer's table: without lens shading, and with it for either luminance flag
// (both shade alike). All take the same arguments; the first reads no grid.
#define LUMINARY_KERNEL(name, shade)                                                                         \
  __kernel void name(__global short* frame, int frameStep, __global const short* tables, uint positionRows,  \
                     __global const float* grid, int gridCols, int gridRows, float sx, float sy, int ox, int oy, \
                     __global short* lum, int lumStep, int lumCols, int lumRows) {                           \
    luminary(frame, frameStep, tables, positionRows, shade, grid, gridCols, gridRows, sx, sy, ox, oy, lum,   \
             lumStep, lumCols, lumRows);                                                                     \
  }

LUMINARY_KERNEL(Knl_Luminary0, false)
LUMINARY_KERNEL(Knl_Luminary1, true)
LUMINARY_KERNEL(Knl_Luminary, true)
