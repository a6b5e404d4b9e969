// Element-wise combination of two operands. The second may be a full map (`shape` 0), a per-channel
// vector (1 x 1 planes, 1), a single value (2) or a map of fewer channels, each repeated over
// consecutive channels of the first (3). Each depth slice of the second serves consecutive slices of
// the first likewise, and a second of one batch item serves every item. Operations: 0 product, 1 sum,
// 2 maximum, 3 product; activation 1 ReLU, 2 ReLU6. p: operation, shape, -, activation; q: the first's
// channels, the second's channels and batch, the first's and the second's depth.

__kernel void eltwise2(SRC_AT(0) a, SRC_AT(1) b, DST_AT(2) dst, int4 ga, int4 gb, int4 gd, int4 p, int8 q) {
  ITEM(gd);
  const int op = p.x, shape = p.y, z = k % q.s3, c = k / q.s3 % q.s0, n = k / q.s3 / q.s0;
  const int bc = shape == 3 ? c / (q.s0 / q.s1) : shape == 2 ? 0 : c;
  const int bk = ((n % q.s2) * q.s1 + bc) * q.s4 + z / (q.s3 / q.s4);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const float u = LOAD(a, ga, x, y, k);
    const float v = shape == 0 || shape == 3 ? LOAD(b, gb, x, y, bk) : LOAD(b, gb, 0, 0, bk);
    r[j] = op == 1 ? u + v : op == 2 ? fmax(u, v) : u * v;
  }
  float4 o = (float4)(r[0], r[1], r[2], r[3]);
  if (p.w == 1) o = fmax(o, 0.0f);
  if (p.w == 2) o = clamp(o, 0.0f, 6.0f);
  STORE4(dst, gd, x0, y, k, keepInside(o, x0, gd.x));
}

// in x scale + bias, per channel or per element (the constants dense: plane k of h x w values), with
// the fused activation (0 none, 1 ReLU, 2 ReLU6, 3 PReLU by one slope per channel). p: per element,
// channels, activation, h x w; forms: bit 0 the scales, bit 1 the bias, bit 2 the slopes as halves.
__kernel void scale(SRC_AT(0) src, DST_AT(1) dst, __global const float* scales, __global const float* bias,
                    __global const float* slopes, int4 gs, int4 gd, int4 p, int forms) {
  ITEM(gd);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const size_t at = p.x ? (size_t)k * p.w + (size_t)y * gd.x + x : (size_t)(k % p.y);
    r[j] = fma(LOAD(src, gs, x, y, k), WEIGHT(scales, at, forms & 1), WEIGHT(bias, at, forms & 2));
  }
  float4 v = (float4)(r[0], r[1], r[2], r[3]);
  if (p.z == 1) v = fmax(v, 0.0f);
  if (p.z == 2) v = clamp(v, 0.0f, 6.0f);
  if (p.z == 3) v = fmax(v, 0.0f) + WEIGHT(slopes, k % p.y, forms & 4) * fmin(v, 0.0f);
  STORE4(dst, gd, x0, y, k, keepInside(v, x0, gd.x));
}

// a where it equals b, else 0.
__kernel void equal_select(SRC_AT(0) a, SRC_AT(1) b, DST_AT(2) dst, int4 ga, int4 gb, int4 gd) {
  ITEM(gd);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const float u = LOAD(a, ga, x, y, k);
    r[j] = u == LOAD(b, gb, x, y, k) ? u : 0.0f;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}
