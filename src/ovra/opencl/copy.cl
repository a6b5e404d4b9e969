// Element moves without arithmetic: strided slicing and cropping, tiling, gathering and the channel
// shuffles. Every work-item writes four elements of one output row; plane k is batch x channels +
// channel.

// Output plane k of a tensor of C channels and D depths holds depth k % D of channel k / D % C of item
// k / (D C).
#define PLANE_AXES(k, C, D) ((int3)((k) / ((D) * (C)), (k) / (D) % (C), (k) % (D)))

// Output element (n, c, z, y, x) is input element (b.n + n s.n, b.c + c s.c, b.d + z s.d, b.h + y s.h,
// b.w + x s.w), each index held inside the input, so that a window past its end repeats the last row
// or column. In the chroma plane of a semi-planar frame (f.x 1, plane 1 of each item) the first f.y
// rows take f.z values from column f.w of the chroma rows under the window, the rest is zero.
// b: begins, s: strides (n, c, h, w, d); q: output channels, input channels, input batch, output
// depth, input depth.
__kernel void strided_slice(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int8 b, int8 s, int8 q, int4 f) {
  ITEM(gd);
  const int3 o = PLANE_AXES(k, q.s0, q.s3);
  const int n = min(b.s0 + o.x * s.s0, q.s2 - 1), c = min(b.s1 + o.y * s.s1, q.s1 - 1);
  const int z = min(b.s4 + o.z * s.s4, q.s4 - 1), sk = (n * q.s1 + c) * q.s4 + z;
  float r[4];
  if (f.x && o.y == 1) {
    for (int j = 0; j < 4; ++j)
      r[j] = y < f.y && x0 + j < f.z ? LOAD(src, gs, f.w + x0 + j, b.s2 / 2 + y, sk) : 0.0f;
  } else {
    const int sy = min(b.s2 + y * s.s2, gs.y - 1);
    for (int j = 0; j < 4; ++j) r[j] = LOAD(src, gs, min(b.s3 + min(x0 + j, gd.x - 1) * s.s3, gs.x - 1), sy, sk);
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Rows become columns: output element (x, y) of every plane is input element (y, x).
__kernel void transpose_rows(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd) {
  ITEM(gd);
  float r[4];
  for (int j = 0; j < 4; ++j) r[j] = LOAD(src, gs, y, min(x0 + j, gd.x - 1), k);
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Groups of b x a consecutive planes become a x b: plane i b + j of a group (i < a, j < b) is the
// input's plane j a + i of the same group. q: a, b.
__kernel void transpose_planes(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 q) {
  ITEM(gd);
  const int group = q.x * q.y, r = k % group;
  const int sk = k - r + (r % q.y) * q.x + r / q.y;
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD, src, gs, x0, y, sk, gd.x));
}

// Every output element is the input's at the same indices modulo the input's extents.
// q: output channels, input channels, input batch, output depth, input depth.
__kernel void tile(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int8 q) {
  ITEM(gd);
  const int3 o = PLANE_AXES(k, q.s0, q.s3);
  const int sk = (o.x % q.s2 * q.s1 + o.y % q.s1) * q.s4 + o.z % q.s4, sy = y % gs.y;
  float r[4];
  for (int j = 0; j < 4; ++j) r[j] = LOAD(src, gs, min(x0 + j, gd.x - 1) % gs.x, sy, sk);
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// The index of element i of the index tensor in its element order (n, c, h, w), held inside 0 .. m - 1.
int indexAt(SRC_AT(1) idx, int4 gi, int i, int m) {
  const int x = i % gi.x, y = (i / gi.x) % gi.y, k = i / (gi.x * gi.y);
  return clamp((int)LOAD(idx, gi, x, y, k), 0, m - 1);
}

// Gathering along one axis (p.x: 0 n, 1 c, 2 h, 3 w): output element o takes the data element at o's
// indices with the axis index replaced by an index value: the value at o's position in an index
// tensor of the output's shape (p.y 0), or value j of an index list for axis position j (p.y 1).
// p: axis, list mode, output channels, data channels; m: the data's extent along the axis.
__kernel void gather(SRC_AT(0) data, SRC_AT(1) idx, DST_AT(2) dst, int4 gs, int4 gi, int4 gd, int4 p, int m) {
  ITEM(gd);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    int o[4] = {k / p.z, k % p.z, y, x};
    const int at = ((o[0] * p.z + o[1]) * gd.y + y) * gd.x + x;
    o[p.x] = indexAt(idx, gi, p.y ? o[p.x] : at, m);
    r[j] = LOAD(data, gs, o[3], o[2], o[0] * p.w + o[1]);
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Channel shuffle of G groups of K channels within each segment of S = G K consecutive channels:
// output channel j G + g of a segment is its input channel g K + j; undone (p.w 1), output channel
// g K + j is input channel j G + g. p: channels, G, S, undo.
__kernel void shuffle_channel(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const int c = k % p.x, s = c % p.z, K = p.z / p.y;
  const int from = p.w ? s % K * p.y + s / K : s % p.y * K + s / p.y;
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD, src, gs, x0, y, k - s + from, gd.x));
}

// Interleaving of N sources of C channels each: channel c of source j becomes output channel c N + j.
// A step writes sources a and b, at positions p.y and p.z. The items run over a source's planes.
// p: N, position of a, position of b, C.
__kernel void shuffle_channel_concat(SRC_AT(0) a, SRC_AT(1) b, DST_AT(2) dst, int4 ga, int4 gb, int4 gd, int4 p) {
  ITEM(ga);
  const int n = k / p.w, c = k % p.w, base = n * p.w * p.x + c * p.x;
  STORE4(dst, gd, x0, y, base + p.y, LOAD4_WITH(LOAD, a, ga, x0, y, k, ga.x));
  STORE4(dst, gd, x0, y, base + p.z, LOAD4_WITH(LOAD, b, gb, x0, y, k, gb.x));
}
