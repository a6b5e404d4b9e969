// A frame linearised in place and its 11-bit luminance at half size, for frames fused before the
// network. Every sample goes through its cell position's table (black level, white balance and gain
// of the frame, rows chosen by the Bayer pattern); with lens shading it then takes the Q12 gain of
// its position's map; the luminance is the table of the cell's mean.

#define TABLE_MID 32768

__kernel void linearise_luminance(__global short* frame, int frameStep, __global const short* tables,
                                  uint positionRows, int shade, __global const short* gains, int gainStep,
                                  int gainPlane, __global short* lum, int lumStep, int lumCols, int lumRows) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (c >= lumCols || r >= lumRows) return;
  __global const short* lumTable = tables + 4 * 65536 + TABLE_MID;
  int sum = 0;
  for (int k = 0; k < 4; ++k) {
    __global short* sample = frame + (2 * r + (k >> 1)) * frameStep + 2 * c + (k & 1);
    const int row = (positionRows >> (2 * k)) & 3;
    int v = tables[row * 65536 + TABLE_MID + *sample];
    if (shade) v = clamp((gains[k * gainPlane + r * gainStep + c] * v + 2048) >> 12, -16384, 16383);
    *sample = (short)v;
    sum += v;
  }
  lum[r * lumStep + c] = lumTable[sum >> 2];
}
