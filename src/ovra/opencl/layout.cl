// Concatenation along the batch (axis 0), the channels (1) or the rows (2): a step covers the output
// from position `from` along the axis; positions below `split` take input 0 (step 0 alone), the others
// the source at position - split. A constant source is read packed through `held` (held form 0
// floats, 1 halves), a tensor one through `src` (held form -1). p: axis, from, split, output
// channels, input 0 channels, source channels, held form, covered channels.
__kernel void concat_copy(SRC_AT(0) first, SRC_AT(1) src, __global const float* held, DST_AT(3) dst, int4 gf,
                          int4 gs, int4 gd, int8 p) {
  ITEM(gd);
  const int axis = p.s0, from = p.s1, split = p.s2;
  int n = k / p.s7, c = k % p.s7, row = y;
  if (axis == 0) n += from;
  if (axis == 1) c += from;
  if (axis == 2) row += from;
  const int at = axis == 0 ? n : axis == 1 ? c : row;
  float4 v;
  if (at < split) {
    v = LOAD4_WITH(LOAD, first, gf, x0, row, n * p.s4 + c, gf.x);
  } else {
    const int sn = axis == 0 ? n - split : n, sc = axis == 1 ? c - split : c, sy = axis == 2 ? row - split : row;
    if (p.s6 < 0) {
      v = LOAD4_WITH(LOAD, src, gs, x0, sy, sn * p.s5 + sc, gs.x);
    } else {
      const size_t base = ((size_t)(sn * p.s5 + sc) * gs.y + sy) * gs.x + x0;
      float r[4];
      for (int j = 0; j < 4; ++j) r[j] = x0 + j < gs.x ? WEIGHT(held, base + j, p.s6) : 0.0f;
      v = (float4)(r[0], r[1], r[2], r[3]);
    }
  }
  STORE4(dst, gd, x0, row, n * p.s3 + c, v);
}

// Slicing: each step copies one piece of the source, from `offset` along one of the five axes n, c, d,
// h, w. The items run over the piece, whose plane k holds depth k % D of channel k / D % C of item
// k / (D C). p: axis, offset, source channels, source depth, piece channels, piece depth.
__kernel void slice_copy(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int8 p) {
  ITEM(gd);
  int i[5] = {k / (p.s5 * p.s4), k / p.s5 % p.s4, k % p.s5, y, x0};
  i[p.s0] += p.s1;
  const int sk = (i[0] * p.s2 + i[1]) * p.s3 + i[2];
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD, src, gs, i[4], i[3], sk, i[4] - x0 + gd.x));
}

// The lowest digit of *at in base `base`, taken off it.
int nextDigit(long* at, int base) {
  const int d = *at % base;
  *at /= base;
  return d;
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
      sc = nextDigit(&at, ic);
      sx = nextDigit(&at, iw);
      sy = nextDigit(&at, ih);
    } else {
      sx = nextDigit(&at, iw);
      sy = nextDigit(&at, ih);
      sc = nextDigit(&at, ic);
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
