// Resampling and padding of every plane.

// Bilinear resize of every plane. With align corners (p.x = 1) the corner samples meet; otherwise
// samples sit at pixel centres, (x + 0.5) x scale - 0.5, clamped at the border. p.y, p.z: scale x, y.

__kernel void resize_bilinear(SRC src, DST dst, int4 gs, int4 gd, float4 p) {
  ITEM(gd);
  const int align = p.x != 0.0f;
  float r[4];
  const float fy = align ? y * p.z : fmax((y + 0.5f) * p.z - 0.5f, 0.0f);
  const int y0 = min((int)fy, gs.y - 1), y1 = min(y0 + 1, gs.y - 1);
  const float ty = fy - y0;
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const float fx = align ? x * p.y : fmax((x + 0.5f) * p.y - 0.5f, 0.0f);
    const int xa = min((int)fx, gs.x - 1), xb = min(xa + 1, gs.x - 1);
    const float tx = fx - xa;
    const float top = LOAD(src, gs, xa, y0, k) * (1.0f - tx) + LOAD(src, gs, xb, y0, k) * tx;
    const float bottom = LOAD(src, gs, xa, y1, k) * (1.0f - tx) + LOAD(src, gs, xb, y1, k) * tx;
    r[j] = top * (1.0f - ty) + bottom * ty;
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
__kernel void resize_nearest(SRC src, DST dst, int4 gs, int4 gd, int4 p, float2 s) {
  ITEM(gd);
  const int sy = nearestIndex(y, s.y, p.x, gs.y);
  float r[4];
  for (int j = 0; j < 4; ++j) r[j] = LOAD(src, gs, nearestIndex(min(x0 + j, gd.x - 1), s.x, p.x, gs.x), sy, k);
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Integer-factor upsampling: output (x, y) repeats input (x / f, y / f), times the multiplier m.
// p.x: the factor.
__kernel void upsample_repeat(SRC src, DST dst, float m, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const int f = p.x, sy = min(y / f, gs.y - 1);
  float r[4];
  for (int j = 0; j < 4; ++j) r[j] = LOAD(src, gs, min(min(x0 + j, gd.x - 1) / f, gs.x - 1), sy, k) * m;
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

// Border padding of every plane. p: the mode, pads before w and h; v: the constant border's value.
__kernel void padding(SRC src, DST dst, float v, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const int sy = borderIndex(y - p.z, gs.y, p.x);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int sx = borderIndex(min(x0 + j, gd.x - 1) - p.y, gs.x, p.x);
    r[j] = sx < 0 || sy < 0 ? v : LOAD(src, gs, sx, sy, k);
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}
