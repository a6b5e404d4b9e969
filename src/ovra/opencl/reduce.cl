// Reductions across the channels of each batch item, and the position of an extreme.

// Output plane k (a batch item) takes, at every position, a reduction of the item's p.y channels:
// p.x 0 the sum times s, 5 the maximum, 6 the minimum.
__kernel void reduce_channels(SRC src, DST dst, int4 gs, int4 gd, int4 p, float s) {
  ITEM(gd);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    float acc = p.x == 5 ? -INFINITY : p.x == 6 ? INFINITY : 0.0f;
    for (int c = 0; c < p.y; ++c) {
      const float e = LOAD(src, gs, x, y, k * p.y + c);
      acc = p.x == 5 ? fmax(acc, e) : p.x == 6 ? fmin(acc, e) : acc + e;
    }
    r[j] = p.x == 0 ? acc * s : acc;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Whether e replaces the best so far: strictly larger (p.x 1) or strictly smaller (p.x 0), so that
// the first extreme wins.
#define BETTER(e, best, largest) ((largest) ? (e) > (best) : (e) < (best))

// The channel of the first extreme among the item's p.y channels, at every position.
__kernel void arg_extremum_axis_c(SRC src, DST dst, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    float best = LOAD(src, gs, x, y, k * p.y);
    int at = 0;
    for (int c = 1; c < p.y; ++c) {
      const float e = LOAD(src, gs, x, y, k * p.y + c);
      if (BETTER(e, best, p.x)) best = e, at = c;
    }
    r[j] = at;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// The position of the first extreme of input plane k, in row order, as the three values (d, h, w) of
// output row 0 (planes have depth 1).
__kernel void arg_extremum_axis_dhw(SRC src, DST dst, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  float best = LOAD(src, gs, 0, 0, k);
  int bx = 0, by = 0;
  for (int iy = 0; iy < gs.y; ++iy)
    for (int ix = 0; ix < gs.x; ++ix) {
      const float e = LOAD(src, gs, ix, iy, k);
      if (BETTER(e, best, p.x)) best = e, bx = ix, by = iy;
    }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(0.0f, by, bx, 0.0f), x0, gd.x));
}
