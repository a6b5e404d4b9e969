// Reductions across the channels of each batch item, and the position of an extreme.

// Output plane k (depth slice k % p.z of a batch item) takes, at every position, a reduction of the
// item's p.y channels: p.x 0 the sum times s, 5 the maximum, 6 the minimum.
__kernel void reduce_channels(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p, float s) {
  ITEM(gd);
  const int depth = max(p.z, 1), first = k / depth * p.y * depth + k % depth;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    float acc = p.x == 5 ? -INFINITY : p.x == 6 ? INFINITY : 0.0f;
    for (int c = 0; c < p.y; ++c) {
      const float e = LOAD(src, gs, x, y, first + c * depth);
      acc = p.x == 5 ? fmax(acc, e) : p.x == 6 ? fmin(acc, e) : acc + e;
    }
    r[j] = p.x == 0 ? acc * s : acc;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Whether e replaces the best so far: strictly larger (p.x 1) or strictly smaller (p.x 0), so that
// the first extreme wins.
#define BETTER(e, best, largest) ((largest) ? (e) > (best) : (e) < (best))

// The channel of the first extreme among the item's p.y channels, at every position of every depth
// slice: output plane k is slice k % p.z of batch item k / p.z.
__kernel void arg_extremum_axis_c(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const int depth = max(p.z, 1), first = k / depth * p.y * depth + k % depth;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    float best = LOAD(src, gs, x, y, first);
    int at = 0;
    for (int c = 1; c < p.y; ++c) {
      const float e = LOAD(src, gs, x, y, first + c * depth);
      if (BETTER(e, best, p.x)) best = e, at = c;
    }
    r[j] = at;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// The position of the first extreme of a channel's volume (p.z slices of gs.y rows), in memory order,
// as the three values (d, h, w) of output row 0. One work-group per channel (global id 1) and batch
// item (global id 2): its items scan every width-th row of the volume, then keep the best of their
// finds, the earlier position among equal values.
__kernel void arg_extremum_axis_dhw(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  __local float bestOf[256];
  __local int atOf[256];
  const int lane = get_local_id(0), width = get_local_size(0);
  const int plane = get_global_id(2) * p.y + get_global_id(1), depth = max(p.z, 1);
  const int rows = depth * gs.y;
  float best = 0.0f;
  int at = -1;
  for (int r = lane; r < rows; r += width)
    for (int ix = 0; ix < gs.x; ++ix) {
      const float e = LOAD(src, gs, ix, r % gs.y, plane * depth + r / gs.y);
      if (at < 0 || BETTER(e, best, p.x)) best = e, at = r * gs.x + ix;
    }
  bestOf[lane] = best, atOf[lane] = at;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int step = width / 2; step > 0; step /= 2) {
    if (lane < step) {
      const float e = bestOf[lane + step];
      const int there = atOf[lane + step], here = atOf[lane];
      if (there >= 0 && (here < 0 || BETTER(e, bestOf[lane], p.x) || (e == bestOf[lane] && there < here)))
        bestOf[lane] = e, atOf[lane] = there;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lane != 0) return;
  const int found = atOf[0], area = gs.x * gs.y;
  const float4 v = (float4)(found / area, found % area / gs.x, found % gs.x, 0.0f);
  STORE4(dst, gd, 0, 0, plane, keepInside(v, 0, gd.x));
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
