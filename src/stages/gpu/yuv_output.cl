// The output picture in two steps: each BGR pixel in place through the depth change, the colour
// matrix (Q10) and the tone table; then each 2x2 cell of the toned BGR into four Y values and one
// U, V pair (full-range BT.601 in Q15), the work items past the last whole cell clearing the planes'
// columns beyond the picture.

__kernel void Knl_BGR2YUV(__global ushort* bgr, int pitch, int width, int height, int isSigned, int shift,
                          int rounding, int maxv, int m0, int m1, int m2, int m3, int m4, int m5, int m6,
                          int m7, int m8, __global const ushort* lut) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) return;
  __global ushort* px = bgr + (size_t)y * pitch + 3 * x;
  int in[3];
  for (int c = 0; c < 3; ++c) in[c] = ((isSigned ? (int)(short)px[c] : (int)px[c]) + rounding) >> shift;
  const int b = in[0], g = in[1], r = in[2];
  const int R1 = clamp((512 + m0 * r + m1 * g + m2 * b) >> 10, 0, maxv);
  const int G1 = clamp((512 + m3 * r + m4 * g + m5 * b) >> 10, 0, maxv);
  const int B1 = clamp((512 + m6 * r + m7 * g + m8 * b) >> 10, 0, maxv);
  px[0] = lut[B1];
  px[1] = lut[G1];
  px[2] = lut[R1];
}

#define HALF_Q15 16384

// The Y, U and V rows of coefficients come in `coefficients`, each applied to R, G, B.
__kernel void Knl_BGR2YUV2(__global const ushort* bgr, int pitch, int width, __global ushort* Y, int yPitch,
                           __global ushort* UV, int uvPitch, int maxv, int mid,
                           __constant const int* coefficients) {
  const int j = 2 * get_global_id(0);
  const int i = get_global_id(1);
  __global ushort* y0 = Y + (size_t)(2 * i) * yPitch;
  __global ushort* y1 = y0 + yPitch;
  __global ushort* c = UV + (size_t)i * uvPitch;
  if (j + 1 >= width) {
    // Beyond the last whole cell: the columns past the picture are cleared.
    for (int col = max(j, width); col < j + 2; ++col) {
      if (col < yPitch) y0[col] = y1[col] = 0;
      if (col < uvPitch) c[col] = 0;
    }
    return;
  }
  __global const ushort* p0 = bgr + (size_t)(2 * i) * pitch + 3 * j;
  __global const ushort* p1 = p0 + pitch;
  __global const ushort* quad[4] = {p0, p0 + 3, p1, p1 + 3};
  __global ushort* out[4] = {y0 + j, y0 + j + 1, y1 + j, y1 + j + 1};
  int sum[3] = {0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const int B = quad[k][0], G = quad[k][1], R = quad[k][2];
    *out[k] =
        (ushort)min((HALF_Q15 + coefficients[0] * R + coefficients[1] * G + coefficients[2] * B) >> 15, maxv);
    sum[0] += B;
    sum[1] += G;
    sum[2] += R;
  }
  const int Bm = sum[0] >> 2, Gm = sum[1] >> 2, Rm = sum[2] >> 2;
  c[j] =
      (ushort)(((HALF_Q15 + coefficients[3] * Rm + coefficients[4] * Gm + coefficients[5] * Bm) >> 15) + mid);
  c[j + 1] =
      (ushort)(((HALF_Q15 + coefficients[6] * Rm + coefficients[7] * Gm + coefficients[8] * Bm) >> 15) + mid);
}
