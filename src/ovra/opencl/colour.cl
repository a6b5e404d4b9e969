// Colour conversion between a 4:2:0 frame (a luma plane and a plane of interleaved chroma pairs, one pair
// per 2 x 2 block) and three colour planes, with full-range BT.601 coefficients. Item (i, y, n) covers
// four pixels of row y of image n. p: frame planes (1: the chroma rows follow the luma rows in one
// plane; 2: plane 1 holds them), luma rows, 1 for R G B order (0: B G R), 1 for V U pairs (0: U V).

// The chroma pair (u, v) of pixel (x, y) of image n, its row held inside the frame's chroma rows.
float2 chromaAt(SRC_AT(0) src, int4 gs, int4 p, int x, int y, int n) {
  const int rows = p.x == 1 ? gs.y - p.y : gs.y, row = min(y / 2, max(rows, 1) - 1);
  const int cy = p.x == 1 ? p.y + row : row, ck = p.x == 1 ? n : 2 * n + 1, cx = x & ~1;
  const float a = LOAD(src, gs, cx, cy, ck), b = LOAD(src, gs, min(cx + 1, gs.x - 1), cy, ck);
  return p.w ? (float2)(b, a) : (float2)(a, b);
}

__kernel void nv21_to_rgb(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const int lk = p.x == 1 ? k : 2 * k;
  float r[4], g[4], b[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const float Y = LOAD(src, gs, x, y, lk);
    const float2 uv = chromaAt(src, gs, p, x, y, k);
    const float d = uv.x - 128.0f, e = uv.y - 128.0f;
    r[j] = Y + 1.402f * e;
    g[j] = Y - (0.34414f * d + 0.71414f * e);
    b[j] = Y + 1.772f * d;
  }
  const float4 first = p.z ? (float4)(r[0], r[1], r[2], r[3]) : (float4)(b[0], b[1], b[2], b[3]);
  const float4 last = p.z ? (float4)(b[0], b[1], b[2], b[3]) : (float4)(r[0], r[1], r[2], r[3]);
  STORE4(dst, gd, x0, y, 3 * k, keepInside(first, x0, gd.x));
  STORE4(dst, gd, x0, y, 3 * k + 1, keepInside((float4)(g[0], g[1], g[2], g[3]), x0, gd.x));
  STORE4(dst, gd, x0, y, 3 * k + 2, keepInside(last, x0, gd.x));
}

// A code of 0 .. 255: clamped and truncated.
float code(float v) { return trunc(clamp(v, 0.0f, 255.0f)); }

// Y of every pixel into plane 2n; the chroma of each 2 x 2 block, from its bottom-right pixel (the last
// column's pixel for an odd width), into row y / 2 of plane 2n + 1, whose rows from h / 2 on are zero.
__kernel void rgb_to_nv21(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  ITEM(gs);
  const int fk = p.z ? 3 * k : 3 * k + 2, lk = p.z ? 3 * k + 2 : 3 * k;
  float Y[4], U[4], V[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gs.x - 1);
    const float R = LOAD(src, gs, x, y, fk), G = LOAD(src, gs, x, y, 3 * k + 1), B = LOAD(src, gs, x, y, lk);
    Y[j] = code(fma(B, 0.114f, fma(G, 0.587f, R * 0.299f)));
    U[j] = code(fma(B, 0.5f, fma(G, -0.3313f, fma(R, -0.1687f, 128.0f))));
    V[j] = code(fma(B, -0.0813f, fma(G, -0.4187f, fma(R, 0.5f, 128.0f))));
  }
  STORE4(dst, gd, x0, y, 2 * k, keepInside((float4)(Y[0], Y[1], Y[2], Y[3]), x0, gs.x));
  if (y >= gs.y / 2) STORE4(dst, gd, x0, y, 2 * k + 1, (float4)(0.0f));
  if (y % 2 == 0) return;
  // Lanes 0-1 take the pair of pixels x0, x0 + 1, lanes 2-3 that of x0 + 2, x0 + 3; an unpaired last
  // pixel gives its own chroma.
  const int a = min(x0 + 1, gs.x - 1) - x0, c = min(x0 + 3, gs.x - 1) - x0;
  const float4 pairs = p.w ? (float4)(V[a], U[a], V[c], U[c]) : (float4)(U[a], V[a], U[c], V[c]);
  STORE4(dst, gd, x0, y / 2, 2 * k + 1, keepInside(pairs, x0, gs.x));
}
