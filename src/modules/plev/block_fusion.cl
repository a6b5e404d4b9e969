// The block merge on the GPU: the stages of the CPU merge, one kernel each. Images are row-major
// buffers with their row steps in elements; B, G, R pixels are three consecutive shorts, and the
// per-frame images of a block are planes of one buffer.
#pragma OPENCL FP_CONTRACT OFF

#define RGGB 0x16161616u
#define BGGR 0x94949494u
#define GRBG 0x49494949u
#define GBRG 0x61616161u

// The colour (0 B, 1 G, 2 R) at (r, c) of a pattern word.
inline int colour_at(uint F, int r, int c) { return (F >> (((((r << 1) & 14) | (c & 1))) << 1)) & 3; }

// ---- PPG demosaic of one rectangle of a frame, every value a function of the mosaic alone ----

typedef struct {
  __global const short* raw;  // the rectangle's first sample
  int step;
  int w, h;
  uint F;
} Mosaic;

inline int RAW(const Mosaic* m, int r, int c) { return m->raw[r * m->step + c]; }

// Near the edge a missing colour is the rounded mean of the same-colour samples around it.
inline int seed(const Mosaic* m, int r, int c, int ch) {
  int sum = 0, n = 0;
  for (int y = max(r - 1, 0); y <= min(r + 1, m->h - 1); ++y) {
    for (int x = max(c - 1, 0); x <= min(c + 1, m->w - 1); ++x) {
      if (colour_at(m->F, y, x) != ch) continue;
      sum += RAW(m, y, x);
      ++n;
    }
  }
  return n > 0 ? (sum + n / 2) / n : 0;
}

inline bool interior(const Mosaic* m, int r, int c, int b) {
  return r >= b && r < m->h - b && c >= b && c < m->w - b;
}

// Green at (r, c): its sample, or along the flatter axis at red and blue pixels.
inline int green_at(const Mosaic* m, int r, int c) {
  const int own = colour_at(m->F, r, c);
  if (own == 1) return RAW(m, r, c);
  if (!interior(m, r, c, 3)) return seed(m, r, c, 1);
  int guess[2], diff[2];
  for (int i = 0; i < 2; ++i) {
    const int dr = i, dc = 1 - i;
    const int p = RAW(m, r, c), g1 = RAW(m, r - dr, c - dc), g2 = RAW(m, r + dr, c + dc);
    const int p1 = RAW(m, r - 2 * dr, c - 2 * dc), p2 = RAW(m, r + 2 * dr, c + 2 * dc);
    guess[i] = (g1 + p + g2) * 2 - p1 - p2;
    diff[i] = (abs(p1 - p) + abs(p2 - p) + abs(g1 - g2)) * 3 +
              (abs(RAW(m, r + 3 * dr, c + 3 * dc) - g2) + abs(RAW(m, r - 3 * dr, c - 3 * dc) - g1)) * 2;
  }
  const int j = diff[0] > diff[1] ? 1 : 0;
  const int dr = j, dc = 1 - j;
  const int a = RAW(m, r + dr, c + dc), b = RAW(m, r - dr, c - dc);
  return clamp(guess[j] / 4, min(a, b), max(a, b));
}

// Channel ch of pixel (r, c).
inline int ppg_value(const Mosaic* m, int r, int c, int ch) {
  const int own = colour_at(m->F, r, c);
  if (ch == own) return RAW(m, r, c);
  if (ch == 1) return green_at(m, r, c);
  if (!interior(m, r, c, 1)) return seed(m, r, c, ch);
  if (own == 1) {
    // Red and blue at green pixels from the colour differences of the row or column neighbours.
    const bool row = colour_at(m->F, r, c + 1) == ch;
    const int dr = row ? 0 : 1, dc = row ? 1 : 0;
    const int v = (RAW(m, r - dr, c - dc) + RAW(m, r + dr, c + dc) + 2 * RAW(m, r, c) -
                   green_at(m, r - dr, c - dc) - green_at(m, r + dr, c + dc)) /
                  2;
    return clamp(v, -32768, 32767);
  }
  // Blue at red pixels and red at blue pixels, along the flatter diagonal.
  const int g = green_at(m, r, c);
  int guess[2], diff[2];
  for (int i = 0; i < 2; ++i) {
    const int dc = i == 0 ? 1 : -1;
    const int a = RAW(m, r - 1, c - dc), b = RAW(m, r + 1, c + dc);
    const int ga = green_at(m, r - 1, c - dc), gb = green_at(m, r + 1, c + dc);
    diff[i] = abs(a - b) + abs(ga - g) + abs(gb - g);
    guess[i] = a + b + 2 * g - ga - gb;
  }
  const int v = diff[0] != diff[1] ? guess[diff[0] > diff[1] ? 1 : 0] / 2 : (guess[0] + guess[1]) / 4;
  return clamp(v, -32768, 32767);
}

// One 2 x 2 cell of rectangle (x, y, w, h) of a frame into B, G, R pixels.
inline void demosaic_cell(__global const short* raw, int raw_width, int raw_height, int w, int h, int x, int y,
                          uint F, __global short* dst, int dst_step) {
  const int c0 = 2 * get_global_id(0), r0 = 2 * get_global_id(1);
  if (c0 >= w || r0 >= h || x + w > raw_width || y + h > raw_height) return;
  const Mosaic m = {raw + y * raw_width + x, raw_width, w, h, F};
  for (int r = r0; r < min(r0 + 2, h); ++r) {
    for (int c = c0; c < min(c0 + 2, w); ++c) {
      __global short* p = dst + r * dst_step + 3 * c;
      for (int ch = 0; ch < 3; ++ch) p[ch] = (short)ppg_value(&m, r, c, ch);
    }
  }
}

// The swap flag reads the mosaic with red and blue exchanged (BGGR, GBRG).
__kernel void Knl_demosaic_PPG_rggb(__global const short* raw, __global short* dst, int dst_step, int raw_width,
                                    int raw_height, int w, int h, int x, int y, int swap) {
  demosaic_cell(raw, raw_width, raw_height, w, h, x, y, swap ? BGGR : RGGB, dst, dst_step);
}

__kernel void Knl_demosaic_PPG_grbg(__global const short* raw, __global short* dst, int dst_step, int raw_width,
                                    int raw_height, int w, int h, int x, int y, int swap) {
  demosaic_cell(raw, raw_width, raw_height, w, h, x, y, swap ? GBRG : GRBG, dst, dst_step);
}

// ---- warps ----

inline int reflect(int p, int n) { return p < 0 ? -p - 1 : (p >= n ? 2 * n - p - 1 : p); }

inline void cubic_coeffs(float x, float* k) {
  const float A = -0.75f;
  k[0] = ((A * (x + 1) - 5 * A) * (x + 1) + 8 * A) * (x + 1) - 4 * A;
  k[1] = ((A + 2) * x - (A + 3)) * x * x + 1;
  k[2] = ((A + 2) * (1 - x) - (A + 3)) * (1 - x) * (1 - x) + 1;
  k[3] = 1.f - k[0] - k[1] - k[2];
}

// Where block pixel (bx + k, by + r) reads a frame: its position through the zoom and the window
// offset, displaced by the flow of its flow cell (`cell` pixels per flow value).
inline float2 source_of(int k, int r, int bx, int by, float z, int ox, int oy, __global const float* flow,
                        int flow_step, int fr, int fc, float cell, int use_flow) {
  const float Y = (float)((double)((float)(by + r) + 0.5f) / z + oy);
  const float X = (float)((double)((float)(bx + k) + 0.5f) / z + ox);
  const int fy = clamp((int)rint(Y / cell - 0.5f), 0, fr);
  const int fx = clamp((int)rint(X / cell - 0.5f), 0, fc);
  const float2 f = use_flow ? vload2(0, flow + fy * flow_step + 2 * fx) : (float2)(0.0f, 0.0f);
  return (float2)(f.x * cell + X - 0.5f, f.y * cell + Y - 0.5f);
}

// Bicubic sample at (mx, my) of an image of n-channel pixels, positions in 1/32 pixel, mirrored borders.
inline void bicubic(__global const short* src, int step, int rw, int rh, int nch, float mx, float my, float* out) {
  const int ix = convert_int_sat_rte(mx * 32.0f), iy = convert_int_sat_rte(my * 32.0f);
  const int sx = (ix >> 5) - 1, sy = (iy >> 5) - 1;
  float cx[4], cy[4];
  cubic_coeffs((float)(ix & 31) / 32.0f, cx);
  cubic_coeffs((float)(iy & 31) / 32.0f, cy);
  for (int ch = 0; ch < nch; ++ch) {
    float sum = 0;
    for (int i = 0; i < 4; ++i) {
      const int yy = reflect(sy + i, rh);
      float row = 0;
      for (int j = 0; j < 4; ++j) row += src[yy * step + nch * reflect(sx + j, rw) + ch] * (cy[i] * cx[j]);
      sum += row;
    }
    out[ch] = sum;
  }
}

// Warps the demosaiced rectangle (x, y, w, h) of frame i onto plane i of the block image.
__kernel void Knl_warp_diff(__global const short* src, int src_step, int src_plane, __global const float* flow,
                            int flow_step, int fr, int fc, int use_flow, float cell, __global short* dst,
                            int dst_step, int dst_plane, int i, int w, int h, int bx, int by, int x, int y,
                            float z, int ox, int oy, int B) {
  const int k = get_global_id(0), r = get_global_id(1);
  if (k >= B || r >= B) return;
  const float2 m = source_of(k, r, bx, by, z, ox, oy, flow, flow_step, fr, fc, cell, use_flow);
  float v[3];
  bicubic(src, src_step, w, h, 3, m.x - (float)x, m.y - (float)y, v);
  __global short* d = dst + i * dst_plane + r * dst_step + 3 * k;
  for (int ch = 0; ch < 3; ++ch) d[ch] = convert_short_sat_rte(v[ch]);
}

// Warps whole 2 x 2 cells of frame i onto plane i of a Bayer block image, so that the four phases
// never mix: one work item per cell, the four samples of a cell read as one four-channel pixel.
__kernel void Knl_warp_raw1(__global const short* src, int src_step, int src_plane, __global const float* flow,
                            int flow_step, int fr, int fc, int use_flow, float cell, __global short* dst,
                            int dst_step, int dst_plane, int i, int width, int height, int bx, int by,
                            float z, int ox, int oy, int B) {
  const int k = get_global_id(0), r = get_global_id(1);
  const int H = B / 2;
  if (k >= H || r >= H) return;
  const int hx0 = bx >> 1, hy0 = by >> 1;
  const float Y = (float)((double)(((float)(hy0 + r) + 0.5f) * 2) / z + oy);
  const float X = (float)((double)(((float)(hx0 + k) + 0.5f) * 2) / z + ox);
  const int fy = clamp((int)rint(Y * 0.5f - 0.5f), 0, fr), fx = clamp((int)rint(X * 0.5f - 0.5f), 0, fc);
  const float2 f = use_flow ? vload2(0, flow + fy * flow_step + 2 * fx) : (float2)(0.0f, 0.0f);
  const float mx = (2 * f.x + X) * 0.5f - 0.5f, my = (2 * f.y + Y) * 0.5f - 0.5f;
  const int ix = convert_int_sat_rte(mx * 32.0f), iy = convert_int_sat_rte(my * 32.0f);
  const int sx = (ix >> 5) - 1, sy = (iy >> 5) - 1;
  const int cw = width / 2, ch = height / 2;
  float cx[4], cy[4];
  cubic_coeffs((float)(ix & 31) / 32.0f, cx);
  cubic_coeffs((float)(iy & 31) / 32.0f, cy);
  __global short* d = dst + i * dst_plane + 2 * r * dst_step + 2 * k;
  for (int q = 0; q < 4; ++q) {
    float sum = 0;
    for (int a = 0; a < 4; ++a) {
      const int yy = 2 * reflect(sy + a, ch) + (q >> 1);
      float row = 0;
      for (int b = 0; b < 4; ++b) row += src[yy * src_step + 2 * reflect(sx + b, cw) + (q & 1)] * (cy[a] * cx[b]);
      sum += row;
    }
    d[(q >> 1) * dst_step + (q & 1)] = convert_short_sat_rte(sum);
  }
}

// ---- luminance, box sums, weights ----

inline short lum11(float v, int lo, int hi) { return (short)clamp(rint(v), (float)lo, (float)hi); }

// The 11-bit luminance of each 2 x 2 cell of every plane of a B, G, R block.
__kernel void Knl_Luminary2(__global const short* src, int src_step, int src_plane, __global short* dst,
                            int dst_step, int dst_plane, float wb, float wg, float wr, int lo, int hi) {
  const int c = get_global_id(0), r = get_global_id(1), f = get_global_id(2);
  if (2 * c + 1 >= src_step / 3 || r >= dst_plane / dst_step) return;
  __global const short* p0 = src + f * src_plane + 2 * r * src_step + 6 * c;
  __global const short* p1 = p0 + src_step;
  int s[3];
  for (int ch = 0; ch < 3; ++ch) s[ch] = p0[ch] + p0[3 + ch] + p1[ch] + p1[3 + ch];
  dst[f * dst_plane + r * dst_step + c] = lum11(wb * (float)s[0] + wg * (float)s[1] + wr * (float)s[2], lo, hi);
}

// The same from Bayer cells: plane 0 from the reference frame itself at the block's place, the others
// from the warped planes; each sample weighted by its colour.
__kernel void Knl_Luminary_raw(__global const short* src, int src_step, int src_plane, __global short* dst,
                               int dst_step, int dst_plane, float wb, float wg, float wr, int lo, int hi, uint F,
                               __global const short* ref, int ref_step, int bx, int by) {
  const int c = get_global_id(0), r = get_global_id(1), f = get_global_id(2);
  if (2 * c + 1 >= src_step || r >= dst_plane / dst_step) return;
  __global const short* p = f == 0 ? ref + (by + 2 * r) * ref_step + bx + 2 * c : src + f * src_plane + 2 * r * src_step + 2 * c;
  const int step = f == 0 ? ref_step : src_step;
  int s[3] = {0, 0, 0};
  for (int q = 0; q < 4; ++q) s[colour_at(F, q >> 1, q & 1)] += p[(q >> 1) * step + (q & 1)];
  dst[f * dst_plane + r * dst_step + c] = lum11(wb * (float)s[0] + wg * (float)s[1] + wr * (float)s[2], lo, hi);
}

inline int reflect101(int p, int n) { return p < 0 ? -p : (p >= n ? 2 * n - 2 - p : p); }

// 7 x 7 sums of every plane's luminance: the reference's own in plane 0, the squared differences
// with the reference in the others. Four columns per work item.
__kernel void Knl_Box_7x7_step1(__global const short* src, int src_step, int src_plane, __global int* dst,
                                int dst_step, int dst_plane, int width, int height, int n) {
  const int r = get_global_id(1);
  if (r >= height) return;
  for (int c = 4 * get_global_id(0); c < min(4 * (int)get_global_id(0) + 4, width); ++c) {
    for (int f = 0; f < n; ++f) {
      int sum = 0;
      for (int dy = -3; dy <= 3; ++dy) {
        const int y = reflect101(r + dy, height);
        for (int dx = -3; dx <= 3; ++dx) {
          const int x = reflect101(c + dx, width);
          const int a = src[y * src_step + x];
          if (f == 0) {
            sum += a;
          } else {
            const int d = src[f * src_plane + y * src_step + x] - a;
            sum += d * d;
          }
        }
      }
      dst[f * dst_plane + r * dst_step + c] = sum;
    }
  }
}

// The Q14 weight of every other frame per cell, from the frames' noise models (variance a x level +
// b), and their sum; with `with_map` the reference's share of each cell as an 8-bit map.
__kernel void Knl_Box0_7x7_step3(__global const int* sums, int sums_step, int sums_plane, __global short* weight,
                                 int weight_step, int weight_plane, __global short* total, int total_step,
                                 int width, int height, int n, __global const float* rawA,
                                 __global const float* rawB, int one, int with_map, __global uchar* map,
                                 int map_step) {
  const int r = get_global_id(1);
  if (r >= height) return;
  for (int c = 4 * get_global_id(0); c < min(4 * (int)get_global_id(0) + 4, width); ++c) {
    const int S = sums[r * sums_step + c];
    const int level = clamp((int)((float)S * 0.020408163f), 0, 2047);
    float inverse = 0;
    for (int f = 0; f < n; ++f) inverse += 1.0f / (rawA[f] * (float)level + rawB[f]);
    int sum = 0;
    for (int f = 1; f < n; ++f) {
      const float share = (1.0f / (rawA[f] * (float)level + rawB[f])) / inverse * (float)one;
      // A difference with the reference carries both frames' noise.
      const float var = (rawA[f] + rawA[0]) * (float)S + 49.0f * (rawB[f] + rawB[0]);
      const float ratio = (float)sums[f * sums_plane + r * sums_step + c] / var + 1.0f;
      const short w = (short)rint(share / ratio);
      weight[f * weight_plane + r * weight_step + c] = w;
      sum = (ushort)(sum + (ushort)w);
    }
    total[r * total_step + c] = (short)sum;
    if (with_map) map[r * map_step + c] = (uchar)clamp((one - (short)sum) * 255 / one, 0, 255);
  }
}

// The Q10 weight of every frame per cell from the run's noise model (variance a x level + b for
// every frame), for merges with equal shares: the reference 1024, the others by how far their 7 x 7
// differences exceed the noise of a difference of two frames.
__kernel void Knl_Box_7x7_step2(__global const int* sums, int sums_step, int sums_plane, __global short* weight,
                                int weight_step, int weight_plane, int width, int height, int n, float a, float b) {
  const int r = get_global_id(1);
  if (r >= height) return;
  for (int c = 4 * get_global_id(0); c < min(4 * (int)get_global_id(0) + 4, width); ++c) {
    const int S = sums[r * sums_step + c];
    const float var = 2.0f * (a * (float)S + 49.0f * b);
    weight[r * weight_step + c] = 1024;
    for (int f = 1; f < n; ++f) {
      const float ratio = (float)sums[f * sums_plane + r * sums_step + c] / var + 1.0f;
      weight[f * weight_plane + r * weight_step + c] = (short)rint(1024.0f / ratio);
    }
  }
}

// ---- the merge ----

// Network code of a Q14 mean: gamma 1/2.2 or linear over [0, top].
inline ushort code_of(int q, float inv_white, float inv_gamma, int top, int linear) {
  if (q < 1) return 0;
  if (q >= 16383) return (ushort)top;
  const float x = (float)q * inv_white;
  const float v = linear ? x * (float)top : pow(x, inv_gamma) * (float)top;
  return (ushort)min((int)rint(v), top);
}

// The weighted mean of the n planes at one sample: the reference takes what the others leave.
inline int merged(__global const short* img, int plane, int at, __global const short* weight, int wplane, int wat,
                  int total, int n) {
  int v = (16384 - total) * img[at];
  for (int f = 1; f < n; ++f) v += img[f * plane + at] * weight[f * wplane + wat];
  return clamp((v + 8192) / 16384, -32768, 32767);
}

// B, G, R merge of one 2 x 2 cell, written as R, G, B codes.
__kernel void Knl_Fusion_new(__global const short* img, int img_step, int img_plane, __global const short* weight,
                             int weight_step, int weight_plane, __global ushort* out, int out_step, float inv_white,
                             float inv_gamma, int top, int top2, int zero, int n, __global const short* total,
                             int total_step, int result_type) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (2 * c + 1 >= img_step / 3 || 2 * r + 1 >= img_plane / img_step) return;
  const int wat = r * weight_step + c, s = total[r * total_step + c];
  for (int q = 0; q < 4; ++q) {
    const int y = 2 * r + (q >> 1), x = 2 * c + (q & 1);
    for (int ch = 0; ch < 3; ++ch) {
      const int v = merged(img, img_plane, y * img_step + 3 * x + ch, weight, weight_plane, wat, s, n);
      out[y * out_step + 3 * x + 2 - ch] = code_of(v, inv_white, inv_gamma, top, result_type > 1);
    }
  }
}

// Mirrors a block position so that the pattern's red lands on the top left.
inline int2 from_rggb(uint F, int x, int y, int B) {
  int red = 0;
  for (int q = 0; q < 4; ++q) red = colour_at(F, q >> 1, q & 1) == 2 ? q : red;
  return (int2)(red & 1 ? B - 1 - x : x, red & 2 ? B - 1 - y : y);
}

// B, G, R merge written as the frames' mosaic, linear codes, mirrored to RGGB.
__kernel void Knl_Fusion_new_raw(__global const short* img, int img_step, int img_plane, __global const short* weight,
                                 int weight_step, int weight_plane, __global ushort* out, int out_step,
                                 float inv_white, float inv_gamma, int top, int top2, int zero, int n,
                                 __global const short* total, int total_step, uint F) {
  const int c = get_global_id(0), r = get_global_id(1);
  const int B = img_step / 3;
  if (2 * c + 1 >= B || 2 * r + 1 >= B) return;
  for (int q = 0; q < 4; ++q) {
    const int2 s = from_rggb(F, 2 * c + (q & 1), 2 * r + (q >> 1), B);
    const int wat = (s.y >> 1) * weight_step + (s.x >> 1);
    const int v = merged(img, img_plane, s.y * img_step + 3 * s.x + colour_at(F, s.y, s.x), weight, weight_plane,
                         wat, total[(s.y >> 1) * total_step + (s.x >> 1)], n);
    out[(2 * r + (q >> 1)) * out_step + 2 * c + (q & 1)] = code_of(v, inv_white, inv_gamma, top, 1);
  }
}

// Bayer merge: the reference read from the frame at the block's place, the others from the warped
// planes; linear codes (gamma codes for result types below 2), mirrored to RGGB.
__kernel void Knl_Fusion_new_raw2(__global const short* img, int img_step, int img_plane,
                                  __global const short* weight, int weight_step, int weight_plane,
                                  __global ushort* out, int out_step, float inv_white, float inv_gamma, int top,
                                  int top2, int zero, int n, __global const short* total, int total_step, uint F,
                                  __global const short* ref, int ref_step, int bx, int by, int bw, int bh) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (2 * c + 1 >= bw || 2 * r + 1 >= bh) return;
  for (int q = 0; q < 4; ++q) {
    const int2 s = from_rggb(F, 2 * c + (q & 1), 2 * r + (q >> 1), bw);
    const int at = s.y * img_step + s.x, wat = (s.y >> 1) * weight_step + (s.x >> 1);
    int v = (16384 - total[(s.y >> 1) * total_step + (s.x >> 1)]) * ref[(by + s.y) * ref_step + bx + s.x];
    for (int f = 1; f < n; ++f) v += img[f * img_plane + at] * weight[f * weight_plane + wat];
    v = clamp((v + 8192) / 16384, -32768, 32767);
    out[(2 * r + (q >> 1)) * out_step + 2 * c + (q & 1)] = code_of(v, inv_white, inv_gamma, top, 1);
  }
}

// B, G, R merge of one 2 x 2 cell with equal shares, written as R, G, B codes: every frame brings its
// Q10 weight of itself and the rest of the reference, and the sum is divided by `norm` (1024 n)
// after adding `rounding` (512 n).
__kernel void Knl_Fusion_25(__global const short* img, int img_step, int img_plane, __global const short* weight,
                            int weight_step, int weight_plane, __global ushort* out, int out_step, float inv_white,
                            float inv_gamma, int top, int top2, int zero, int n, int norm, int rounding,
                            int result_type) {
  const int c = get_global_id(0), r = get_global_id(1);
  if (2 * c + 1 >= img_step / 3 || 2 * r + 1 >= img_plane / img_step) return;
  const int wat = r * weight_step + c;
  for (int q = 0; q < 4; ++q) {
    const int y = 2 * r + (q >> 1), x = 2 * c + (q & 1);
    for (int ch = 0; ch < 3; ++ch) {
      const int at = y * img_step + 3 * x + ch, ref = img[at];
      int v = 0;
      for (int f = 0; f < n; ++f) {
        const int w = weight[f * weight_plane + wat];
        v += w * img[f * img_plane + at] + (1024 - w) * ref;
      }
      const int m = clamp((v + rounding) / norm, -32768, 32767);
      out[y * out_step + 3 * x + 2 - ch] = code_of(m, inv_white, inv_gamma, top, result_type > 1);
    }
  }
}
