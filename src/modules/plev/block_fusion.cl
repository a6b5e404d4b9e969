// The block fusion on the GPU: the same stages as the CPU merge, one kernel per stage. Images are
// plain row-major buffers; B, G, R pixels are three consecutive shorts.

inline int colour_at(uint F, int r, int c) { return (F >> (((((r << 1) & 14) | (c & 1))) << 1)) & 3; }

// Seeds each pixel's own colour from the mosaic and fills the other two within 3 pixels of the edge
// with the rounded mean of the same-colour samples of the 3 x 3 neighbourhood.
__kernel void ppg_seed(__global const short* raw, int rawStep, int rx, int ry, int w, int h, uint F,
                       __global short* dst) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (c >= w || r >= h) return;
  const int own = colour_at(F, r, c);
  __global short* p = dst + 3 * (r * w + c);
  p[0] = p[1] = p[2] = 0;
  p[own] = raw[(ry + r) * rawStep + rx + c];
  if (r >= 3 && r < h - 3 && c >= 3 && c < w - 3) return;
  for (int ch = 0; ch < 3; ++ch) {
    if (ch == own) continue;
    int sum = 0, n = 0;
    for (int y = max(r - 1, 0); y <= min(r + 1, h - 1); ++y) {
      for (int x = max(c - 1, 0); x <= min(c + 1, w - 1); ++x) {
        if (colour_at(F, y, x) != ch) continue;
        sum += raw[(ry + y) * rawStep + rx + x];
        ++n;
      }
    }
    if (n > 0) p[ch] = (short)((sum + n / 2) / n);
  }
}

#define PX(r, c, ch) ((int)img[3 * ((r) * w + (c)) + (ch)])

// Green at red and blue pixels, along the flatter axis.
__kernel void ppg_green(__global short* img, int w, int h, uint F) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (r < 3 || r >= h - 3 || c < 3 || c >= w - 3) return;
  if ((colour_at(F, r, c) & 1) == 1) return;
  const int ch = colour_at(F, r, c);
  int guess[2], diff[2];
  for (int i = 0; i < 2; ++i) {
    const int dr = i, dc = 1 - i;
    guess[i] = (PX(r - dr, c - dc, 1) + PX(r, c, ch) + PX(r + dr, c + dc, 1)) * 2 - PX(r - 2 * dr, c - 2 * dc, ch) -
               PX(r + 2 * dr, c + 2 * dc, ch);
    diff[i] = (abs(PX(r - 2 * dr, c - 2 * dc, ch) - PX(r, c, ch)) + abs(PX(r + 2 * dr, c + 2 * dc, ch) - PX(r, c, ch)) +
               abs(PX(r - dr, c - dc, 1) - PX(r + dr, c + dc, 1))) *
                  3 +
              (abs(PX(r + 3 * dr, c + 3 * dc, 1) - PX(r + dr, c + dc, 1)) +
               abs(PX(r - 3 * dr, c - 3 * dc, 1) - PX(r - dr, c - dc, 1))) *
                  2;
  }
  const int j = diff[0] > diff[1] ? 1 : 0;
  const int dr = j, dc = 1 - j;
  const int a = PX(r + dr, c + dc, 1), b = PX(r - dr, c - dc, 1);
  img[3 * (r * w + c) + 1] = (short)clamp(guess[j] / 4, min(a, b), max(a, b));
}

// Red and blue at green pixels from the colour differences of their row and column neighbours.
__kernel void ppg_rb_at_green(__global short* img, int w, int h, uint F) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (r < 1 || r >= h - 1 || c < 1 || c >= w - 1) return;
  if (colour_at(F, r, c) != 1) return;
  const int ch = colour_at(F, r, c + 1);
  const int dirs[2][3] = {{0, 1, ch}, {1, 0, 2 - ch}};
  for (int k = 0; k < 2; ++k) {
    const int dr = dirs[k][0], dc = dirs[k][1], c2 = dirs[k][2];
    const int v = (PX(r - dr, c - dc, c2) + PX(r + dr, c + dc, c2) + 2 * PX(r, c, 1) - PX(r - dr, c - dc, 1) -
                   PX(r + dr, c + dc, 1)) /
                  2;
    img[3 * (r * w + c) + c2] = (short)clamp(v, -32768, 32767);
  }
}

// Blue at red pixels and red at blue pixels, along the flatter diagonal.
__kernel void ppg_rb_diagonal(__global short* img, int w, int h, uint F) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (r < 1 || r >= h - 1 || c < 1 || c >= w - 1) return;
  if (colour_at(F, r, c) == 1) return;
  const int ch = 2 - colour_at(F, r, c);
  int guess[2], diff[2];
  for (int i = 0; i < 2; ++i) {
    const int dr = 1, dc = i == 0 ? 1 : -1;
    diff[i] = abs(PX(r - dr, c - dc, ch) - PX(r + dr, c + dc, ch)) + abs(PX(r - dr, c - dc, 1) - PX(r, c, 1)) +
              abs(PX(r + dr, c + dc, 1) - PX(r, c, 1));
    guess[i] = PX(r - dr, c - dc, ch) + PX(r + dr, c + dc, ch) + 2 * PX(r, c, 1) - PX(r - dr, c - dc, 1) -
               PX(r + dr, c + dc, 1);
  }
  const int v = diff[0] != diff[1] ? guess[diff[0] > diff[1] ? 1 : 0] / 2 : (guess[0] + guess[1]) / 4;
  img[3 * (r * w + c) + ch] = (short)clamp(v, -32768, 32767);
}

#undef PX

inline int reflect(int p, int n) { return p < 0 ? -p - 1 : (p >= n ? 2 * n - p - 1 : p); }

inline void cubic_coeffs(float x, float* k) {
  const float A = -0.75f;
  k[0] = ((A * (x + 1) - 5 * A) * (x + 1) + 8 * A) * (x + 1) - 4 * A;
  k[1] = ((A + 2) * x - (A + 3)) * x * x + 1;
  k[2] = ((A + 2) * (1 - x) - (A + 3)) * (1 - x) * (1 - x) + 1;
  k[3] = 1.f - k[0] - k[1] - k[2];
}

// Warps the demosaiced warp rectangle onto the block with the frame's flow: bicubic, positions in
// 1/32 pixel, mirrored borders.
__kernel void warp_block(__global const short* region, int rw, int rh, __global const float* flow, int fcols,
                         int frows, int bx, int by, float z, int ox, int oy, int wx, int wy, int cell, int P,
                         __global short* out) {
  const int k = get_global_id(0), r = get_global_id(1);
  if (k >= P || r >= P) return;
  const float Y = (float)((double)((float)(by + r) + 0.5f) / z + oy);
  const float X = (float)((double)((float)(bx + k) + 0.5f) / z + ox);
  const int fy = clamp((int)rint(Y / cell - 0.5f), 0, frows - 1);
  const int fx = clamp((int)rint(X / cell - 0.5f), 0, fcols - 1);
  const float2 f = vload2(fy * fcols + fx, flow);
  const float mx = f.x * cell + X - 0.5f - (float)wx;
  const float my = f.y * cell + Y - 0.5f - (float)wy;
  const int ix = convert_int_sat_rte(mx * 32.0f), iy = convert_int_sat_rte(my * 32.0f);
  const int sx = (ix >> 5) - 1, sy = (iy >> 5) - 1;
  float cx[4], cy[4];
  cubic_coeffs((float)(ix & 31) / 32.0f, cx);
  cubic_coeffs((float)(iy & 31) / 32.0f, cy);
  for (int ch = 0; ch < 3; ++ch) {
    float sum = 0;
    for (int i = 0; i < 4; ++i) {
      const int yy = reflect(sy + i, rh);
      float row = 0;
      for (int j = 0; j < 4; ++j) row += region[3 * (yy * rw + reflect(sx + j, rw)) + ch] * (cy[i] * cx[j]);
      sum += row;
    }
    out[3 * (r * P + k) + ch] = convert_short_sat_rte(sum);
  }
}

// The 11-bit luminance of each 2 x 2 cell.
__kernel void cell_luminance(__global const short* img, int P, __global short* lum) {
  const int c = get_global_id(0), r = get_global_id(1);
  const int H = P / 2;
  if (c >= H || r >= H) return;
  int s[3] = {0, 0, 0};
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      for (int ch = 0; ch < 3; ++ch) s[ch] += img[3 * ((2 * r + dy) * P + 2 * c + dx) + ch];
    }
  }
  const float v = 0.003560978f * (float)s[0] + 0.018335912f * (float)s[1] + 0.009339758f * (float)s[2];
  lum[r * H + c] = (short)clamp(rint(v), 0.0f, 2047.0f);
}

inline int reflect101(int p, int n) { return p < 0 ? -p : (p >= n ? 2 * n - 2 - p : p); }

// 7 x 7 sums of the reference luminance (other == null) or of the squared differences with it.
__kernel void box7(__global const short* ref, __global const short* other, int useOther, int H, __global int* out) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (c >= H || r >= H) return;
  int sum = 0;
  for (int dy = -3; dy <= 3; ++dy) {
    const int y = reflect101(r + dy, H);
    for (int dx = -3; dx <= 3; ++dx) {
      const int x = reflect101(c + dx, H);
      const int a = ref[y * H + x];
      if (useOther) {
        const int d = other[y * H + x] - a;
        sum += d * d;
      } else {
        sum += a;
      }
    }
  }
  out[r * H + c] = sum;
}

// The Q14 weight of each cell of one frame, and the running sum of the weights.
__kernel void cell_weights(__global const int* refSum, __global const int* diffSum, __global const float* table,
                           float a, float b, int H, __global short* weight, __global short* weightSum) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (c >= H || r >= H) return;
  const int i = r * H + c;
  const int S = refSum[i];
  const int idx = clamp((int)((float)S * 0.020408163f), 0, 2047);
  const float var = a * (float)S + 49.0f * b;
  const float ratio = (float)diffSum[i] / var + 1.0f;
  const short w = (short)rint(table[idx] / ratio);
  weight[i] = w;
  weightSum[i] = (short)((ushort)weightSum[i] + (ushort)w);
}

__kernel void accumulate(__global const short* img, __global const short* weight, int P, __global int* acc) {
  const int k = get_global_id(0), r = get_global_id(1);
  if (k >= P || r >= P) return;
  const int w = weight[(r >> 1) * (P / 2) + (k >> 1)];
  for (int ch = 0; ch < 3; ++ch) acc[3 * (r * P + k) + ch] += img[3 * (r * P + k) + ch] * w;
}

// The reference takes the weight that the other frames leave; codes leave as R, G, B.
__kernel void normalise(__global const int* acc, __global const short* ref, __global const short* weightSum,
                        __global const short* lut, int P, __global short* out) {
  const int k = get_global_id(0), r = get_global_id(1);
  if (k >= P || r >= P) return;
  const int s = weightSum[(r >> 1) * (P / 2) + (k >> 1)];
  for (int ch = 0; ch < 3; ++ch) {
    const int i = 3 * (r * P + k) + ch;
    const int v = acc[i] + (16384 - s) * ref[i];
    const int q = clamp((v + 8192) / 16384, -32768, 32767);
    out[3 * (r * P + k) + 2 - ch] = lut[q + 32768];
  }
}
