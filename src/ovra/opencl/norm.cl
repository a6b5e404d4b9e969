// Normalisations: statistics of groups of elements into two float buffers (the mean and 1 / sqrt(var +
// eps) of each group), then every element normalised with its group's statistics and the affine
// constants of its channel or column, with a fused activation; the channel maximum and its mask; and
// the division by the norm across the channels.

// The statistics of group g = get_global_id(1), the p.x consecutive planes from plane g p.x: one
// work-group per group, its items taking every G-th element, the sums added up in local memory. The
// variance is the mean square distance from the mean.
__kernel void norm_statistics(SRC_AT(0) src, __global float* mean, __global float* inverse, int4 gs, int4 p,
                              float eps) {
  __local float partial[256];
  const int lane = get_local_id(0), width = get_local_size(0), g = get_global_id(1);
  const int plane = gs.x * gs.y, count = p.x * plane, k0 = g * p.x;
  float sum = 0.0f;
  for (int i = lane; i < count; i += width) {
    const int at = i % plane;
    sum += LOAD(src, gs, at % gs.x, at / gs.x, k0 + i / plane);
  }
  const float m = groupReduce(partial, sum, 0) / count;
  float square = 0.0f;
  for (int i = lane; i < count; i += width) {
    const int at = i % plane;
    const float d = LOAD(src, gs, at % gs.x, at / gs.x, k0 + i / plane) - m;
    square = fma(d, d, square);
  }
  square = groupReduce(partial, square, 0);
  if (lane != 0) return;
  mean[g] = m;
  inverse[g] = 1.0f / sqrt(square / count + eps);
}

// The statistics of each single row: item (y, k), group k h + y.
__kernel void norm_row_statistics(SRC_AT(0) src, __global float* mean, __global float* inverse, int4 gs, int4 p,
                                  float eps) {
  const int y = get_global_id(0), k = get_global_id(1);
  if (y >= gs.y) return;
  float sum = 0.0f;
  for (int x = 0; x < gs.x; ++x) sum += LOAD(src, gs, x, y, k);
  const float m = sum / gs.x;
  float square = 0.0f;
  for (int x = 0; x < gs.x; ++x) {
    const float d = LOAD(src, gs, x, y, k) - m;
    square = fma(d, d, square);
  }
  const int at = k * gs.y + y;
  mean[at] = m;
  inverse[at] = 1.0f / sqrt(square / gs.x + eps);
}

// The normalised element, times gamma plus beta of its channel (p.y 0) or column (p.y 1) when q.x is
// set, with activation p.w: 0 none, 1 ReLU, 2 ReLU6, 3 PReLU with a slope per channel (q.y slopes, or
// one). p: planes per group, mode, channels, activation; q.z: bits 0-2 set where gamma, beta and the
// slopes are halves (WEIGHT); q.w: the depth (planes run n, c, d).
float normalised(SRC_AT(0) src, int4 gs, __global const float* mean, __global const float* inverse,
                 __global const float* gamma, __global const float* beta, __global const float* slopes, int4 p,
                 int4 q, int x, int y, int k) {
  const int at = p.y ? k * gs.y + y : k / p.x, c = k / max(q.w, 1) % p.z, affine = p.y ? x : c;
  float v = (LOAD(src, gs, x, y, k) - mean[at]) * inverse[at];
  if (q.x) v = fma(v, WEIGHT(gamma, affine, q.z & 1), WEIGHT(beta, affine, q.z & 2));
  switch (p.w) {
    case 1: return fmax(v, 0.0f);
    case 2: return clamp(v, 0.0f, 6.0f);
    case 3: return v > 0.0f ? v : v * WEIGHT(slopes, q.y == 1 ? 0 : c, q.z & 4);
    default: return v;
  }
}

__kernel void norm_apply(SRC_AT(0) src, DST_AT(1) dst, __global const float* mean, __global const float* inverse,
                         __global const float* gamma, __global const float* beta, __global const float* slopes,
                         int4 gs, int4 gd, int4 p, int4 q) {
  ITEM(gd);
  float r[4];
  for (int j = 0; j < 4; ++j)
    r[j] = normalised(src, gs, mean, inverse, gamma, beta, slopes, p, q, min(x0 + j, gd.x - 1), y, k);
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// The normalised element times the element of `scale` plus the element of `shift` at its position.
__kernel void norm_apply_mad(SRC_AT(0) src, SRC_AT(1) scale, SRC_AT(2) shift, DST_AT(3) dst, __global const float* mean,
                             __global const float* inverse, __global const float* gamma, __global const float* beta,
                             int4 gs, int4 g1, int4 g2, int4 gd, int4 p, int4 q) {
  ITEM(gd);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const float v = normalised(src, gs, mean, inverse, gamma, beta, gamma, p, q, x, y, k);
    r[j] = fma(v, LOAD(scale, g1, x, y, k), LOAD(shift, g2, x, y, k));
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Planes run n, c, d: the plane of channel 0 at plane k's batch item and depth slice. The planes of
// the other channels follow every `depth` planes.
int firstChannel(int k, int channels, int depth) {
  return k / (channels * depth) * channels * depth + k % depth;
}

// The largest of the p.x channels of plane k's position (p.y: the depth) at the four places from x0
// of row y, each clamped below `width`; `v` receives plane k's own elements there.
float4 channelMax4(SRC_AT(0) src, int4 gs, int x0, int y, int k, int4 p, int width, float4* v) {
  const int depth = max(p.y, 1), base = firstChannel(k, p.x, depth);
  float m[4], e[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, width - 1);
    m[j] = -INFINITY;
    for (int c = 0; c < p.x; ++c) m[j] = fmax(m[j], LOAD(src, gs, x, y, base + c * depth));
    e[j] = LOAD(src, gs, x, y, k);
  }
  *v = (float4)(e[0], e[1], e[2], e[3]);
  return (float4)(m[0], m[1], m[2], m[3]);
}

// The value of every element less the largest across the p.x channels at its position, plus the
// margin, into the scratch. The on value is step 1's. p.y: the depth.
__kernel void channel_max(SRC_AT(0) src, DST_AT(1) scratch, float margin, float on, int4 gs, int4 gd, int4 p) {
  ITEM(gs);
  float4 v;
  const float4 m = channelMax4(src, gs, x0, y, k, p, gs.x, &v);
  STORE4(scratch, gd, x0, y, k, keepInside(v - m + margin, x0, gs.x));
}

// The on value (1 for 0) where the scratch is not negative, else 0.
__kernel void max_select(SRC_AT(0) scratch, DST_AT(1) dst, float on, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const float mark = on == 0.0f ? 1.0f : on;
  const float4 v = LOAD4_WITH(LOAD, scratch, gs, x0, y, k, gd.x);
  STORE4(dst, gd, x0, y, k, keepInside(select((float4)(0.0f), (float4)(mark), v >= (float4)(0.0f)), x0, gd.x));
}

// The mask of the channel maxima in one pass: 1 where an element equals the largest value of its
// position across the p.x channels (every channel of a tie), else 0. p.y: the depth.
__kernel void channel_max_mask(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  float4 v;
  const float4 m = channelMax4(src, gs, x0, y, k, p, gd.x, &v);
  STORE4(dst, gd, x0, y, k, keepInside(select((float4)(0.0f), (float4)(1.0f), v == m), x0, gd.x));
}

// Each element divided by the p-norm of its position across the p.x channels, eps added to the sum of
// powers: x / sqrt(eps + sum x^2) for order 2, x / (eps + sum |x|^a)^(1/a) for order a. p.y: the
// depth; q: order, eps.
__kernel void normalize_channels(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p, float2 q) {
  ITEM(gd);
  const int depth = max(p.y, 1), base = firstChannel(k, p.x, depth);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    float s = q.y;
    for (int c = 0; c < p.x; ++c) {
      const float v = LOAD(src, gs, x, y, base + c * depth);
      s += q.x == 2.0f ? v * v : pow(fabs(v), q.x);
    }
    const float norm = q.x == 2.0f ? sqrt(s) : pow(s, 1.0f / q.x);
    r[j] = LOAD(src, gs, x, y, k) / norm;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}
