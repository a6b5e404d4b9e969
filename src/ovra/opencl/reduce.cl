// Reductions across the channels of each batch item, and the position of an extreme.

// Output plane k (a batch item) takes, at every position, a reduction of the item's p.y channels:
// p.x 0 the sum times s, 5 the maximum, 6 the minimum.
__kernel void reduce_channels(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p, float s) {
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
__kernel void arg_extremum_axis_c(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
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
__kernel void arg_extremum_axis_dhw(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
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

// Pass `pass` of top-k along one axis: at every position, the largest value not taken by the earlier
// passes (the first of equal values first), and its index along the axis. The passes keep their picks
// in `picks`, (value, index) per position and pass, so that a pass along the rows can write whole
// groups of four. One work-group (width a power of two, at most 256) per four positions along the
// rows, or per row for the axis w: its items search strided parts of the axis, then compare results.
// q: axis (0 n, 1 c, 2 h, 3 w, 4 d), its input extent L, k, and the planes after the axis's (n: c x d,
// c: d, d: 1).
int topkPlane(int axis, int k, int i, int extent, int inner) {
  return axis == 2 || axis == 3 ? k : (k / inner * extent + i) * inner + k % inner;
}

float2 topkElement(SRC_AT(0) src, int4 gs, int axis, int i, int x, int y, int k, int L, int inner) {
  const int ex = axis == 3 ? i : x, ey = axis == 2 ? i : y;
  return (float2)(LOAD(src, gs, ex, ey, topkPlane(axis, k, i, L, inner)), (float)i);
}

// Whether pick a (value, index; index -1 for none) goes before pick b.
bool topkBefore(float2 a, float2 b) {
  return a.y >= 0.0f && (b.y < 0.0f || a.x > b.x || (a.x == b.x && a.y < b.y));
}

__kernel void topk(SRC_AT(0) src, DST_AT(1) values, DST_AT(2) indices, __global float* picks, int4 gs, int4 gv, int8 q, int pass) {
  __local float2 found[4][256];
  const int axis = q.s0, L = q.s1, K = q.s2;
  const int lane = get_local_id(0), width = get_local_size(0);
  const int rowW = axis == 3 ? 1 : gv.x, rows = axis == 2 ? 1 : gv.y;
  const int x0 = get_global_id(1) * 4, y = get_global_id(2) % rows, k = get_global_id(2) / rows;
  for (int j = 0; j < 4; ++j) {
    float2 best = (float2)(-INFINITY, -1.0f);
    if (x0 + j < rowW) {
      __global const float* pick = picks + ((((size_t)k * rows + y) * rowW + x0 + j) * K) * 2;
      const float2 last = pass > 0 ? vload2(pass - 1, pick) : (float2)(INFINITY, -1.0f);
      for (int i = lane; i < L; i += width) {
        const float2 e = topkElement(src, gs, axis, i, x0 + j, y, k, L, q.s3);
        const bool open = e.x < last.x || (e.x == last.x && e.y > last.y);
        if (open && topkBefore(e, best)) best = e;
      }
    }
    found[j][lane] = best;
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int step = width / 2; step > 0; step /= 2) {
    if (lane < step)
      for (int j = 0; j < 4; ++j)
        if (topkBefore(found[j][lane + step], found[j][lane])) found[j][lane] = found[j][lane + step];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lane != 0 || x0 >= rowW) return;
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f}, at[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4 && x0 + j < rowW; ++j) {
    __global float* pick = picks + ((((size_t)k * rows + y) * rowW + x0 + j) * K) * 2;
    vstore2(found[j][0], pass, pick);
    r[j] = found[j][0].x, at[j] = found[j][0].y;
  }
  if (axis == 3) {
    // The group of four that holds this pass, from the picks so far.
    __global const float* pick = picks + (((size_t)k * rows + y) * K) * 2;
    const int first = pass & ~3;
    for (int j = 0; j < 4; ++j) {
      const bool done = first + j <= pass;
      r[j] = done ? pick[(first + j) * 2] : 0.0f;
      at[j] = done ? pick[(first + j) * 2 + 1] : 0.0f;
    }
    STORE4(values, gv, first, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), first, gv.x));
    STORE4(indices, gv, first, y, k, keepInside((float4)(at[0], at[1], at[2], at[3]), first, gv.x));
    return;
  }
  const int oy = axis == 2 ? pass : y;
  const int plane = topkPlane(axis, k, pass, K, q.s3);
  STORE4(values, gv, x0, oy, plane, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gv.x));
  STORE4(indices, gv, x0, oy, plane, keepInside((float4)(at[0], at[1], at[2], at[3]), x0, gv.x));
}
