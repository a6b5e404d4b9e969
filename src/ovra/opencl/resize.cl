// Resampling and padding of every plane.

// Bilinear resize of every plane, or trilinear of every volume. Output index i samples the input at
// i x scale, or with pixel centres (p.x = 1) at (i + 0.5) x scale - 0.5, clamped at the border.
// p.y, p.z, p.w: scale x, y, d; q: input d, output d (1 for planes). Output plane k is slice
// k mod (output d) of volume k / (output d).

// The two source indices and the weight of the second for output index i of an axis.
float2 linearTap(int i, float scale, int centres, int n, int* first) {
#pragma OPENCL FP_CONTRACT OFF
  const float f = centres ? fmax(fma((float)i + 0.5f, scale, -0.5f), 0.0f) : (float)i * scale;
  *first = min((int)f, n - 1);
  return (float2)(min(*first + 1, n - 1), f - *first);
}

__kernel void resize_bilinear(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, float4 p, int2 q) {
  ITEM(gd);
  const int centres = p.x != 0.0f;
  const int volume = k / q.y;
  int z0, y0, xa;
  const float2 tz = linearTap(k % q.y, p.w, centres, q.x, &z0), ty = linearTap(y, p.z, centres, gs.y, &y0);
  const int z1 = (int)tz.x, y1 = (int)ty.x;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const float2 tx = linearTap(min(x0 + j, gd.x - 1), p.y, centres, gs.x, &xa);
    const int xb = (int)tx.x;
    float slice[2];
    for (int s = 0; s < 2; ++s) {
      const int plane = volume * q.x + (s ? z1 : z0);
      const float top = LOAD(src, gs, xa, y0, plane) * (1.0f - tx.y) + LOAD(src, gs, xb, y0, plane) * tx.y;
      const float bottom = LOAD(src, gs, xa, y1, plane) * (1.0f - tx.y) + LOAD(src, gs, xb, y1, plane) * tx.y;
      slice[s] = top * (1.0f - ty.y) + bottom * ty.y;
    }
    r[j] = q.x > 1 ? slice[0] * (1.0f - tz.y) + slice[1] * tz.y : slice[0];
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// The nearest source index of output index d: d x scale, truncated (mode 0) or rounded (other modes),
// inside the input.
int nearestIndex(int d, float scale, int mode, int n) {
#pragma OPENCL FP_CONTRACT OFF
  const float pos = (float)d * scale;
  return clamp((int)(mode != 0 ? pos + 0.5f : pos), 0, n - 1);
}

// Nearest-neighbour resize of every plane. p.x: the mode; s: scale x, y.
__kernel void resize_nearest(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p, float2 s) {
  ITEM(gd);
  const int sy = nearestIndex(y, s.y, p.x, gs.y);
  float r[4];
  for (int j = 0; j < 4; ++j) r[j] = LOAD(src, gs, nearestIndex(min(x0 + j, gd.x - 1), s.x, p.x, gs.x), sy, k);
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Integer-factor upsampling of planes or volumes: output (x, y, z) repeats input (x / fx, y / fy,
// z / fz), times the multiplier m. p: the factors x, y, d, then input d and output d (1 for planes).
__kernel void upsample_repeat(SRC_AT(0) src, DST_AT(1) dst, float m, int4 gs, int4 gd, int8 p) {
  ITEM(gd);
  const int sy = min(y / p.s1, gs.y - 1);
  const int plane = (k / p.s4) * p.s3 + min((k % p.s4) / p.s2, p.s3 - 1);
  float r[4];
  for (int j = 0; j < 4; ++j) r[j] = LOAD(src, gs, min(min(x0 + j, gd.x - 1) / p.s0, gs.x - 1), sy, plane) * m;
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Where index i of an axis of n elements reads from under a border mode (1 reflect: the edge is not
// repeated, 2 symmetric: it is, 3 replicate); -1 for the constant border (mode 0) outside the axis.
int borderIndex(int i, int n, int mode) {
  if (i >= 0 && i < n) return i;
  if (mode == 0) return -1;
  if (mode == 3 || n == 1) return clamp(i, 0, n - 1);
  // Reflections repeat with a period of 2n - 2 (reflect) or 2n (symmetric) elements.
  const int period = mode == 1 ? 2 * n - 2 : 2 * n;
  int j = i % period;
  if (j < 0) j += period;
  return j < n ? j : (mode == 1 ? period - j : period - 1 - j);
}

// Border padding of every plane, or of every volume. p: the mode, pads before w, h and d, input d,
// output d (1 for planes); v: the constant border's value.
__kernel void padding(SRC_AT(0) src, DST_AT(1) dst, float v, int4 gs, int4 gd, int8 p) {
  ITEM(gd);
  const int sy = borderIndex(y - p.s2, gs.y, p.s0);
  const int sz = borderIndex(k % p.s5 - p.s3, p.s4, p.s0);
  const int plane = (k / p.s5) * p.s4 + sz;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int sx = borderIndex(min(x0 + j, gd.x - 1) - p.s1, gs.x, p.s0);
    r[j] = sx < 0 || sy < 0 || sz < 0 ? v : LOAD(src, gs, sx, sy, plane);
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// The source coordinate of a grid value g in [-1, 1] along an axis of n elements: -1 and 1 are the
// centres of the end elements with aligned corners, their outer edges without. Border padding clamps
// it into the axis, reflection folds it back at the ends (the centres or the edges).
float gridCoordinate(float g, int n, int align, int padding) {
  float c = align ? (g + 1.0f) * 0.5f * (float)(n - 1) : ((g + 1.0f) * (float)n - 1.0f) * 0.5f;
  if (padding == 2) {
    const float lo = align ? 0.0f : -0.5f, span = align ? (float)(n - 1) : (float)n;
    if (span <= 0.0f) return 0.0f;
    float t = fabs(c - lo);
    const float flips = floor(t / span);
    t -= flips * span;
    c = ((int)flips & 1) ? lo + span - t : lo + t;
  }
  if (padding >= 1) c = clamp(c, 0.0f, (float)(n - 1));
  return c;
}

// Zero outside the volume (planes are volumes of depth 1).
float gridTap(SRC_AT(0) src, int4 gs, int x, int y, int z, int depth, int volume) {
  return x >= 0 && y >= 0 && z >= 0 && x < gs.x && y < gs.y && z < depth ? LOAD(src, gs, x, y, volume * depth + z)
                                                                          : 0.0f;
}

// Bilinear in a plane of the volume at slice z.
float gridBilinear(SRC_AT(0) src, int4 gs, float sx, float sy, int z, int depth, int volume) {
  const float fx = floor(sx), fy = floor(sy);
  const int ix = (int)fx, iy = (int)fy;
  const float tx = sx - fx, ty = sy - fy;
  const float top = gridTap(src, gs, ix, iy, z, depth, volume) * (1.0f - tx) +
                    gridTap(src, gs, ix + 1, iy, z, depth, volume) * tx;
  const float bottom = gridTap(src, gs, ix, iy + 1, z, depth, volume) * (1.0f - tx) +
                       gridTap(src, gs, ix + 1, iy + 1, z, depth, volume) * tx;
  return top * (1.0f - ty) + bottom * ty;
}

// Samples every plane (or volume) of input item n at the points of its grid: output (x, y) of plane k
// reads the grid's point at row y, column x of output slice z, the (x, y) pairs or (x, y, z) triples
// lying in row x of grid plane (item x output d + z) x output h + y (or, for a grid the net holds, in
// its float buffer in that order).
// p: output h, channels, held grid, mode (0 bilinear, 1 nearest), padding (0 zeros, 1 border,
//    2 reflection), align corners, grid items (a grid of one item serves every item), values per point
//    (2 or 3), input d, output d.
__kernel void grid_sample(SRC_AT(0) src, DST_AT(1) dst, SRC_AT(2) grid, __global const float* heldGrid, int4 gs, int4 gd,
                          int4 gg, int16 p) {
  ITEM(gd);
  const int values = p.s7, inD = p.s8, outD = p.s9;
  const int volume = k / outD, z = k % outD, n = volume / p.s1;
  const int gridPlane = (((p.s6 == 1 ? 0 : n) * outD) + z) * p.s0 + y;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    float g[3] = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < values; ++i)
      g[i] = p.s2 ? heldGrid[((size_t)gridPlane * gd.x + x) * values + i] : LOAD(grid, gg, i, x, gridPlane);
    const float sx = gridCoordinate(g[0], gs.x, p.s5, p.s4), sy = gridCoordinate(g[1], gs.y, p.s5, p.s4);
    const float sz = values == 3 ? gridCoordinate(g[2], inD, p.s5, p.s4) : 0.0f;
    if (p.s3 == 1) {
      r[j] = gridTap(src, gs, (int)rint(sx), (int)rint(sy), (int)rint(sz), inD, volume);
    } else {
      const float fz = floor(sz), tz = sz - fz;
      const float near = gridBilinear(src, gs, sx, sy, (int)fz, inD, volume);
      r[j] = values == 3 ? near * (1.0f - tz) + gridBilinear(src, gs, sx, sy, (int)fz + 1, inD, volume) * tz : near;
    }
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}
