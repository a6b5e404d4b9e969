// Concatenation: each step copies one source into its place in the output along the batch (axis 0),
// the channels (1) or the rows (2). The items run over the source. p: axis, offset along the axis,
// source channels, output channels.

__kernel void concat_copy(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  ITEM(gs);
  const int axis = p.x, offset = p.y, sc = p.z, dc = p.w;
  const int n = k / sc, c = k % sc;
  int4 at = (int4)(x0, y, n * dc + c, 0);
  if (axis == 0) at.z = (n + offset) * dc + c;
  if (axis == 1) at.z = n * dc + c + offset;
  if (axis == 2) at.y = y + offset;
  STORE4(dst, gd, at.x, at.y, at.z, LOAD4_WITH(LOAD, src, gs, x0, y, k, gs.x));
}

// Slicing: each step copies one piece of the source, from `offset` along the batch (axis 0), the
// channels (1), the rows (2) or the columns (3). The items run over the piece. p: axis, offset, source
// channels, piece channels.
__kernel void slice_copy(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const int axis = p.x, offset = p.y;
  const int n = k / p.w, c = k % p.w;
  int sk = n * p.z + c, sy = y, sx = x0;
  if (axis == 0) sk = (n + offset) * p.z + c;
  if (axis == 1) sk = n * p.z + c + offset;
  if (axis == 2) sy = y + offset;
  if (axis == 3) sx = x0 + offset;
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD, src, gs, sx, sy, sk, sx - x0 + gd.x));
}

// Reshape: element i of the output in its element order is element i of the input in the same order,
// channels first (p.s0 = 0: n, c, h, w) or channels last (1: n, h, w, c).
// p: order, out c, out h, out w, in c, in h, in w.
__kernel void reshape(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int8 p) {
  ITEM(gd);
  const int oc = p.s1, oh = p.s2, ow = p.s3, ic = p.s4, ih = p.s5, iw = p.s6;
  const int n = k / oc, c = k % oc;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    long at = p.s0 ? (((long)n * oh + y) * ow + x) * oc + c : (((long)n * oc + c) * oh + y) * ow + x;
    int sx, sy, sc;
    if (p.s0) {
      sc = at % ic;
      at /= ic;
      sx = at % iw;
      at /= iw;
      sy = at % ih;
      at /= ih;
    } else {
      sx = at % iw;
      at /= iw;
      sy = at % ih;
      at /= ih;
      sc = at % ic;
      at /= ic;
    }
    r[j] = LOAD(src, gs, sx, sy, (int)at * ic + sc);
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Output element (n, c, z, y, x) in the memory order n, c, d, h, w takes the input element whose index
// along axis p_j is the output's j-th index. q: output channels, output depth, input channels, input
// depth.
__kernel void permute(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int8 p, int4 q) {
  ITEM(gd);
  const int axis[5] = {p.s0, p.s1, p.s2, p.s3, p.s4};
  const int z = k % q.y, c = k / q.y % q.x, n = k / (q.y * q.x);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int o[5] = {n, c, z, y, min(x0 + j, gd.x - 1)};
    int i[5];
    for (int a = 0; a < 5; ++a) i[axis[a]] = o[a];
    r[j] = LOAD(src, gs, i[4], i[3], (i[0] * q.z + i[1]) * q.w + i[2]);
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Depth2Space (p.w 0) and Space2Depth (p.w 1) with blocks of p.x x p.x: element (k, yb B + dy, xb B + dx)
// of the spatial tensor, of p.z channels, is element (channel, yb, xb) of the deep one, with channel
// (dy B + dx) C + k in mode 0 (p.y) and k B^2 + dy B + dx in mode 1.
__kernel void space_depth(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const int B = p.x, C = p.z, deep = C * B * B;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    int sx, sy, sk;
    if (p.w == 0) {
      const int b = k / C, c = k % C, block = (y % B) * B + x % B;
      sx = x / B, sy = y / B, sk = b * deep + (p.y == 0 ? block * C + c : c * B * B + block);
    } else {
      const int b = k / deep, ch = k % deep;
      const int c = p.y == 0 ? ch % C : ch / (B * B), block = p.y == 0 ? ch / C : ch % (B * B);
      sx = x * B + block % B, sy = y * B + block / B, sk = b * C + c;
    }
    r[j] = LOAD(src, gs, sx, sy, sk);
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Channel growth with a constant: output plane k of slice s holds the input's plane of the same
// item, channel and slice while the channel is one of the input's, and `value` beyond them.
// p: input channels, output channels, depth.
__kernel void constexpand_channels(SRC_AT(0) src, DST_AT(1) dst, float value, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const int slice = k % p.z, c = k / p.z % p.y, n = k / p.z / p.y;
  const float4 v = c < p.x ? LOAD4_WITH(LOAD, src, gs, x0, y, (n * p.x + c) * p.z + slice, gd.x) : (float4)(value);
  STORE4(dst, gd, x0, y, k, keepInside(v, x0, gd.x));
}
