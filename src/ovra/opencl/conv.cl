// Direct grouped convolution with its fused activation. Weights are [out][in / group][kh][kw] floats,
// the bias one float per output channel.
// p: in channels, out channels, kernel w, kernel h, stride x, stride y, dilation x, dilation y,
//    pad left, pad top, groups, has bias, activation (0 none, 1 ReLU, 2 ReLU6).

__kernel void conv2d(SRC src, DST dst, __global const float* weights, __global const float* bias, int4 gs,
                     int4 gd, int16 p) {
  ITEM(gd);
  const int inC = p.s0, outC = p.s1, kw = p.s2, kh = p.s3;
  const int n = k / outC, oc = k % outC;
  const int cinPerGroup = inC / p.sa, coutPerGroup = outC / p.sa;
  const int firstIn = (oc / coutPerGroup) * cinPerGroup;
  const float b = p.sb ? bias[oc] : 0.0f;
  float r[4] = {b, b, b, b};
  const int iy0 = y * p.s5 - p.s9;
  for (int ic = 0; ic < cinPerGroup; ++ic) {
    const int plane = n * inC + firstIn + ic;
    __global const float* wk = weights + ((size_t)oc * cinPerGroup + ic) * kh * kw;
    for (int ky = 0; ky < kh; ++ky) {
      const int iy = iy0 + ky * p.s7;
      if (iy < 0 || iy >= gs.y) continue;
      for (int kx = 0; kx < kw; ++kx) {
        const float wv = wk[ky * kw + kx];
        for (int j = 0; j < 4; ++j) {
          const int ix = (x0 + j) * p.s4 - p.s8 + kx * p.s6;
          if (ix >= 0 && ix < gs.x) r[j] = fma(LOAD(src, gs, ix, iy, plane), wv, r[j]);
        }
      }
    }
  }
  float4 v = (float4)(r[0], r[1], r[2], r[3]);
  if (p.sc == 1) v = fmax(v, 0.0f);
  if (p.sc == 2) v = clamp(v, 0.0f, 6.0f);
  STORE4(dst, gd, x0, y, k, keepInside(v, x0, gd.x));
}

// Transposed grouped convolution: each input element spreads over the output through the kernel.
// Weights [out][in / group][kh][kw]; p as conv2d.
__kernel void deconv2d(SRC src, DST dst, __global const float* weights, __global const float* bias, int4 gs,
                       int4 gd, int16 p) {
  ITEM(gd);
  const int inC = p.s0, outC = p.s1, kw = p.s2, kh = p.s3;
  const int n = k / outC, oc = k % outC;
  const int cinPerGroup = inC / p.sa, coutPerGroup = outC / p.sa;
  const int firstIn = (oc / coutPerGroup) * cinPerGroup;
  const float b = p.sb ? bias[oc] : 0.0f;
  float r[4] = {b, b, b, b};
  for (int ky = 0; ky < kh; ++ky) {
    const int ty = y + p.s9 - ky * p.s7;
    if (ty < 0 || ty % p.s5) continue;
    const int iy = ty / p.s5;
    if (iy >= gs.y) continue;
    for (int kx = 0; kx < kw; ++kx) {
      for (int j = 0; j < 4; ++j) {
        const int tx = x0 + j + p.s8 - kx * p.s6;
        if (tx < 0 || tx % p.s4) continue;
        const int ix = tx / p.s4;
        if (ix >= gs.x) continue;
        float acc = 0.0f;
        for (int ic = 0; ic < cinPerGroup; ++ic)
          acc = fma(LOAD(src, gs, ix, iy, n * inC + firstIn + ic),
                    weights[(((size_t)oc * cinPerGroup + ic) * kh + ky) * kw + kx], acc);
        r[j] += acc;
      }
    }
  }
  float4 v = (float4)(r[0], r[1], r[2], r[3]);
  if (p.sc == 1) v = fmax(v, 0.0f);
  if (p.sc == 2) v = clamp(v, 0.0f, 6.0f);
  STORE4(dst, gd, x0, y, k, keepInside(v, x0, gd.x));
}

// 3 x 3 stride-1 convolution by Winograd's F(2 x 2, 3 x 3): each work-item makes two 2 x 2 output tiles
// side by side (4 columns, 2 rows). `transformed` holds G g G^T, 16 floats per (out, in) channel pair.
// p: in channels, out channels, pad left, pad top, has bias, activation.
__kernel void winograd2x2(SRC src, DST dst, __global const float* transformed, __global const float* bias,
                          int4 gs, int4 gd, int8 p) {
  const int x0 = get_global_id(0) * 4, y0 = get_global_id(1) * 2, k = get_global_id(2);
  if (x0 >= gd.x || y0 >= gd.y) return;
  const int inC = p.s0, outC = p.s1;
  const int n = k / outC, oc = k % outC;
  float out[2][4];
  for (int t = 0; t < 2; ++t) {
    float m[16] = {0};
    const int tx = x0 + 2 * t - p.s2, ty = y0 - p.s3;
    for (int ic = 0; ic < inC; ++ic) {
      float d[16];
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
          const int ix = tx + c, iy = ty + r;
          d[r * 4 + c] = ix >= 0 && iy >= 0 && ix < gs.x && iy < gs.y ? LOAD(src, gs, ix, iy, n * inC + ic) : 0.0f;
        }
      // V = B^T d B, rows then columns.
      float u[16];
      for (int c = 0; c < 4; ++c) {
        u[0 * 4 + c] = d[0 * 4 + c] - d[2 * 4 + c];
        u[1 * 4 + c] = d[1 * 4 + c] + d[2 * 4 + c];
        u[2 * 4 + c] = d[2 * 4 + c] - d[1 * 4 + c];
        u[3 * 4 + c] = d[1 * 4 + c] - d[3 * 4 + c];
      }
      __global const float* g = transformed + ((size_t)oc * inC + ic) * 16;
      for (int r = 0; r < 4; ++r) {
        const float v0 = u[r * 4 + 0] - u[r * 4 + 2], v1 = u[r * 4 + 1] + u[r * 4 + 2];
        const float v2 = u[r * 4 + 2] - u[r * 4 + 1], v3 = u[r * 4 + 1] - u[r * 4 + 3];
        m[r * 4 + 0] = fma(g[r * 4 + 0], v0, m[r * 4 + 0]);
        m[r * 4 + 1] = fma(g[r * 4 + 1], v1, m[r * 4 + 1]);
        m[r * 4 + 2] = fma(g[r * 4 + 2], v2, m[r * 4 + 2]);
        m[r * 4 + 3] = fma(g[r * 4 + 3], v3, m[r * 4 + 3]);
      }
    }
    // Y = A^T M A.
    float a[2][4];
    for (int c = 0; c < 4; ++c) {
      a[0][c] = m[0 * 4 + c] + m[1 * 4 + c] + m[2 * 4 + c];
      a[1][c] = m[1 * 4 + c] - m[2 * 4 + c] - m[3 * 4 + c];
    }
    const float b = p.s4 ? bias[oc] : 0.0f;
    for (int r = 0; r < 2; ++r) {
      out[r][2 * t] = a[r][0] + a[r][1] + a[r][2] + b;
      out[r][2 * t + 1] = a[r][1] - a[r][2] - a[r][3] + b;
    }
  }
  for (int r = 0; r < 2 && y0 + r < gd.y; ++r) {
    float4 v = (float4)(out[r][0], out[r][1], out[r][2], out[r][3]);
    if (p.s5 == 1) v = fmax(v, 0.0f);
    if (p.s5 == 2) v = clamp(v, 0.0f, 6.0f);
    STORE4(dst, gd, x0, y0 + r, k, keepInside(v, x0, gd.x));
  }
}
