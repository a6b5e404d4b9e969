// The fused activation of a convolution: 0 none, 1 ReLU, 2 ReLU6, 3 PReLU by `slope` (the output
// channel's).
float4 fusedActivation(float4 v, int code, float slope) {
  return code == 1 ? fmax(v, 0.0f) : code == 2 ? clamp(v, 0.0f, 6.0f) : code == 3 ? fmax(v, 0.0f) + slope * fmin(v, 0.0f) : v;
}

// The PReLU slope of output channel `oc` for activation `code` (0 for the others), as halves when
// `halves` is set.
float slopeOf(__global const float* slopes, int oc, int code, int halves) {
  return code == 3 ? WEIGHT(slopes, oc, halves) : 0.0f;
}

// Adds the taps of kernel column kx on input row iy of `plane`, weighted wv, to the four results r
// from x0, with the given stride, pad and dilation along x; taps outside the row read zero.
void addRowTaps(SRC_AT(0) src, int4 gs, int plane, int iy, int x0, int kx, int stride, int pad, int dilation,
                float wv, float* r) {
  for (int j = 0; j < 4; ++j) {
    const int ix = (x0 + j) * stride - pad + kx * dilation;
    if (ix >= 0 && ix < gs.x) r[j] = fma(LOAD(src, gs, ix, iy, plane), wv, r[j]);
  }
}

// Stores the four results r from x0 of row y, plane k, through the fused activation `code` of output
// channel oc, its PReLU slope read as halves where `halves` is set.
void storeActivated(DST_AT(1) dst, int4 gd, int x0, int y, int k, const float* r, int code,
                    __global const float* slopes, int oc, int halves) {
  STORE4(dst, gd, x0, y, k,
         keepInside(fusedActivation((float4)(r[0], r[1], r[2], r[3]), code, slopeOf(slopes, oc, code, halves)),
                    x0, gd.x));
}

// Where output plane k of a grouped 2-D kernel reads (p as conv2d): its item n and channel oc, the
// first of the cinPerGroup input channels of oc's group, and oc's bias (0 without one).
typedef struct {
  int inC, outC, kw, kh, n, oc, cinPerGroup, firstIn;
  float bias;
} GroupedPlane;

GroupedPlane groupedPlane(int k, int16 p, __global const float* bias) {
  GroupedPlane g;
  g.inC = p.s0, g.outC = p.s1, g.kw = p.s2, g.kh = p.s3;
  g.n = k / g.outC, g.oc = k % g.outC;
  g.cinPerGroup = g.inC / p.sa;
  g.firstIn = (g.oc / (g.outC / p.sa)) * g.cinPerGroup;
  g.bias = p.sb ? WEIGHT(bias, g.oc, p.sd & 2) : 0.0f;
  return g;
}

// Direct grouped convolution with its fused activation. Weights are [out][in / group][kh][kw], the
// bias and the PReLU slopes one value per output channel.
// p: in channels, out channels, kernel w, kernel h, stride x, stride y, dilation x, dilation y,
//    pad left, pad top, groups, has bias, activation (0 none, 1 ReLU, 2 ReLU6, 3 PReLU), weight forms
//    (bit 0 the weights, bit 1 the bias, bit 2 the slopes as halves).

__kernel void conv2d(SRC_AT(0) src, DST_AT(1) dst, __global const float* weights, __global const float* bias,
                     __global const float* slopes, int4 gs, int4 gd, int16 p) {
  ITEM(gd);
  const GroupedPlane g = groupedPlane(k, p, bias);
  float r[4] = {g.bias, g.bias, g.bias, g.bias};
  const int iy0 = y * p.s5 - p.s9;
  for (int ic = 0; ic < g.cinPerGroup; ++ic) {
    const int plane = g.n * g.inC + g.firstIn + ic;
    const size_t wk = ((size_t)g.oc * g.cinPerGroup + ic) * g.kh * g.kw;
    for (int ky = 0; ky < g.kh; ++ky) {
      const int iy = iy0 + ky * p.s7;
      if (iy < 0 || iy >= gs.y) continue;
      for (int kx = 0; kx < g.kw; ++kx) {
        addRowTaps(src, gs, plane, iy, x0, kx, p.s4, p.s8, p.s6, WEIGHT(weights, wk + ky * g.kw + kx, p.sd & 1), r);
      }
    }
  }
  storeActivated(dst, gd, x0, y, k, r, p.sc, slopes, g.oc, p.sd & 4);
}

// The whole-window depthwise convolution: output channel oc reads input channel oc through its own
// window, plane oc of the re-laid weights `weights` (geometry gw): a 3-D image in image storage, in
// buffer storage pitched rows of floats or, where bit 0 of the weight forms is set, halves. p as conv2d.
#if IMAGE
#define FULL_WINDOW_WEIGHTS __read_only image3d_t
float fullWindowWeight(__read_only image3d_t t, int4 g, int x, int y, int k, int halves) {
  return lane(read_imagef(t, kSampler, (int4)(x >> 2, y, k, 0)), x & 3);
}
#else
#define FULL_WINDOW_WEIGHTS __global const float*
float fullWindowWeight(__global const float* t, int4 g, int x, int y, int k, int halves) {
  return WEIGHT(t, (size_t)k * g.w + (size_t)y * g.z + x, halves);
}
#endif

__kernel void depthwise_full_conv(SRC_AT(0) src, DST_AT(1) dst, FULL_WINDOW_WEIGHTS weights,
                                  __global const float* bias, __global const float* slopes, int4 gs, int4 gd,
                                  int4 gw, int16 p) {
  ITEM(gd);
  const int inC = p.s0, outC = p.s1, kw = p.s2, kh = p.s3;
  const int n = k / outC, oc = k % outC;
  const float b = p.sb ? WEIGHT(bias, oc, p.sd & 2) : 0.0f;
  float r[4] = {b, b, b, b};
  const int plane = n * inC + oc;
  const int iy0 = y * p.s5 - p.s9;
  for (int ky = 0; ky < kh; ++ky) {
    const int iy = iy0 + ky * p.s7;
    if (iy < 0 || iy >= gs.y) continue;
    for (int kx = 0; kx < kw; ++kx) {
      addRowTaps(src, gs, plane, iy, x0, kx, p.s4, p.s8, p.s6, fullWindowWeight(weights, gw, kx, ky, oc, p.sd & 1), r);
    }
  }
  storeActivated(dst, gd, x0, y, k, r, p.sc, slopes, oc, p.sd & 4);
}

// Direct grouped 3-D convolution: plane k of the output is depth slice k % out d of channel
// (k / out d) % out c of item k / (out d x out c). Weights [out][in / group][kd][kh][kw]; taps outside
// the input read zero (other borders come padded by a copy).
// p: in channels, out channels, groups, has bias, activation, in d, out d, weight forms (as conv2d);
//    then kernel, stride, dilation and pad before, each as w, h, d (q.s0-s2, q.s3-s5, q.s6-s8,
//    q.s9-sb).
__kernel void conv3d(SRC_AT(0) src, DST_AT(1) dst, __global const float* weights, __global const float* bias,
                     __global const float* slopes, int4 gs, int4 gd, int8 p, int16 q) {
  ITEM(gd);
  const int inC = p.s0, outC = p.s1, inD = p.s5, outD = p.s6;
  const int z = k % outD, oc = (k / outD) % outC, n = k / (outD * outC);
  const int cinPerGroup = inC / p.s2, coutPerGroup = outC / p.s2;
  const int firstIn = (oc / coutPerGroup) * cinPerGroup;
  const int kw = q.s0, kh = q.s1, kd = q.s2;
  const float b = p.s3 ? WEIGHT(bias, oc, p.s7 & 2) : 0.0f;
  float r[4] = {b, b, b, b};
  for (int ic = 0; ic < cinPerGroup; ++ic) {
    const size_t wk = ((size_t)oc * cinPerGroup + ic) * kd * kh * kw;
    for (int a = 0; a < kd; ++a) {
      const int iz = z * q.s5 - q.sb + a * q.s8;
      if (iz < 0 || iz >= inD) continue;
      const int plane = (n * inC + firstIn + ic) * inD + iz;
      for (int ky = 0; ky < kh; ++ky) {
        const int iy = y * q.s4 - q.sa + ky * q.s7;
        if (iy < 0 || iy >= gs.y) continue;
        for (int kx = 0; kx < kw; ++kx) {
          addRowTaps(src, gs, plane, iy, x0, kx, q.s3, q.s9, q.s6, WEIGHT(weights, wk + (a * kh + ky) * kw + kx, p.s7 & 1), r);
        }
      }
    }
  }
  storeActivated(dst, gd, x0, y, k, r, p.s4, slopes, oc, p.s7 & 4);
}

// Run-time weights: the planes of a tensor packed densely into a float buffer, in their order.
__kernel void pack_planes(SRC_AT(0) src, __global float* dst, int4 gs) {
  ITEM(gs);
  for (int j = 0; j < 4 && x0 + j < gs.x; ++j) dst[((size_t)k * gs.y + y) * gs.x + x0 + j] = LOAD(src, gs, x0 + j, y, k);
}

// Transposed grouped convolution: each input element spreads over the output through the kernel.
// Weights [out][in / group][kh][kw]; p as conv2d.
__kernel void deconv2d(SRC_AT(0) src, DST_AT(1) dst, __global const float* weights, __global const float* bias,
                       __global const float* slopes, int4 gs, int4 gd, int16 p) {
  ITEM(gd);
  const GroupedPlane g = groupedPlane(k, p, bias);
  float r[4] = {g.bias, g.bias, g.bias, g.bias};
  for (int ky = 0; ky < g.kh; ++ky) {
    const int ty = y + p.s9 - ky * p.s7;
    if (ty < 0 || ty % p.s5) continue;
    const int iy = ty / p.s5;
    if (iy >= gs.y) continue;
    for (int kx = 0; kx < g.kw; ++kx) {
      for (int j = 0; j < 4; ++j) {
        const int tx = x0 + j + p.s8 - kx * p.s6;
        if (tx < 0 || tx % p.s4) continue;
        const int ix = tx / p.s4;
        if (ix >= gs.x) continue;
        float acc = 0.0f;
        for (int ic = 0; ic < g.cinPerGroup; ++ic)
          acc = fma(LOAD(src, gs, ix, iy, g.n * g.inC + g.firstIn + ic),
                    WEIGHT(weights, (((size_t)g.oc * g.cinPerGroup + ic) * g.kh + ky) * g.kw + kx, p.sd & 1), acc);
        r[j] += acc;
      }
    }
  }
  storeActivated(dst, gd, x0, y, k, r, p.sc, slopes, g.oc, p.sd & 4);
}

// 3 x 3 stride-1 convolution by Winograd's F(4 x 4, 3 x 3), in four steps: the weights are transformed
// once (step 0), then each run transforms the 6 x 6 input tiles (step 1), multiplies them with the
// weights at each of the 36 tile positions (step 2) and transforms the products back into 4 x 4
// output tiles (step 3). U = G g G^T, V = B^T d B, Y = A^T M A. The transformed tensors are float
// buffers, position-major: weights [36][out][in], inputs [item][36][in][tile], products
// [item][36][out][tile], tiles in row order; the inputs and the products share one buffer.
// q: in channels, out channels, tiles across, tiles down, pad left, pad top, has bias, activation.

// Rows of G (6 x 3), B^T (6 x 6) and A^T (4 x 6).
__constant float kWinogradG[6][3] = {{0.25f, 0.0f, 0.0f},
                                     {-1.0f / 6, -1.0f / 6, -1.0f / 6},
                                     {-1.0f / 6, 1.0f / 6, -1.0f / 6},
                                     {1.0f / 24, 1.0f / 12, 1.0f / 6},
                                     {1.0f / 24, -1.0f / 12, 1.0f / 6},
                                     {0.0f, 0.0f, 1.0f}};
__constant float kWinogradBt[6][6] = {{4, 0, -5, 0, 1, 0},  {0, -4, -4, 1, 1, 0}, {0, 4, -4, -1, 1, 0},
                                      {0, -2, -1, 2, 1, 0}, {0, 2, -1, -2, 1, 0}, {0, 4, 0, -5, 0, 1}};
__constant float kWinogradAt[4][6] = {
    {1, 1, 1, 1, 1, 0}, {0, 1, -1, 2, -2, 0}, {0, 1, 1, 4, 4, 0}, {0, 1, -1, 8, -8, 1}};

// The transformed weights W: a 3-D object of `columns` input values (x) for each output channel (y) at
// each of the 36 positions (planes), in the weights' type: a 3-D image in image storage, else pitched
// rows of floats or, where `halves` is set, halves (g: columns, output channels, row and slice pitch).
#if IMAGE
#define TRANSFORMED_IN __read_only image3d_t
#define TRANSFORMED_OUT __write_only image3d_t
float transformedAt(__read_only image3d_t t, int4 g, int column, int oc, int position, int halves) {
  return lane(read_imagef(t, kSampler, (int4)(column >> 2, oc, position, 0)), column & 3);
}
// Four consecutive columns from `column` (a multiple of 4), one texel.
void storeTransformed(__write_only image3d_t t, int4 g, int column, int oc, int position, float4 v, int halves) {
  write_imagef(t, (int4)(column >> 2, oc, position, 0), v);
}
#else
#define TRANSFORMED_IN __global const float*
#define TRANSFORMED_OUT __global float*
float transformedAt(__global const float* t, int4 g, int column, int oc, int position, int halves) {
  return WEIGHT(t, (size_t)position * g.w + (size_t)oc * g.z + column, halves);
}
void storeTransformed(__global float* t, int4 g, int column, int oc, int position, float4 v, int halves) {
  const size_t at = (size_t)position * g.w + (size_t)oc * g.z + column;
  const float e[4] = {v.x, v.y, v.z, v.w};
  for (int i = 0; i < 4 && column + i < g.x; ++i) {
    if (halves)
      vstore_half(e[i], at + i, (__global half*)t);
    else
      t[at + i] = e[i];
  }
}
#endif

// Step 0, four consecutive input channels of one output channel per work-item: weights [out][in][3][3]
// (as halves when bit 0 of `halves` is set) into W (halves when bit 1 is set); columns past the input
// channels are zero.
__kernel void winograd4x4_weights(__global const float* weights, TRANSFORMED_OUT transformed, int8 q, int4 gw,
                                  int halves) {
  const int ic0 = get_global_id(0) * 4, oc = get_global_id(1);
  if (ic0 >= q.s0 || oc >= q.s1) return;
  float u[36][4];
  for (int j = 0; j < 4; ++j) {
    const int ic = ic0 + j;
    if (ic >= q.s0) {
      for (int p = 0; p < 36; ++p) u[p][j] = 0.0f;
      continue;
    }
    const size_t at = ((size_t)oc * q.s0 + ic) * 9;
    float g[9];
    for (int i = 0; i < 9; ++i) g[i] = WEIGHT(weights, at + i, halves & 1);
    float t[6][3];
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 3; ++c) t[r][c] = kWinogradG[r][0] * g[c] + kWinogradG[r][1] * g[3 + c] + kWinogradG[r][2] * g[6 + c];
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 6; ++c)
        u[r * 6 + c][j] = t[r][0] * kWinogradG[c][0] + t[r][1] * kWinogradG[c][1] + t[r][2] * kWinogradG[c][2];
  }
  for (int p = 0; p < 36; ++p)
    storeTransformed(transformed, gw, ic0, oc, p, (float4)(u[p][0], u[p][1], u[p][2], u[p][3]), halves & 2);
}

// Step 1, one tile of one input plane per work-item; positions outside the input are zero.
__kernel void winograd4x4_input(SRC_AT(0) src, __global float* tiles, int4 gs, int8 q) {
  const int tx = get_global_id(0), ty = get_global_id(1), k = get_global_id(2);
  if (tx >= q.s2 || ty >= q.s3) return;
  const int n = k / q.s0, ic = k % q.s0, count = q.s2 * q.s3;
  const int x0 = tx * 4 - q.s4, y0 = ty * 4 - q.s5;
  float d[6][6];
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      const int ix = x0 + c, iy = y0 + r;
      d[r][c] = ix >= 0 && iy >= 0 && ix < gs.x && iy < gs.y ? LOAD(src, gs, ix, iy, k) : 0.0f;
    }
  float t[6][6];
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      float acc = 0.0f;
      for (int i = 0; i < 6; ++i) acc += kWinogradBt[r][i] * d[i][c];
      t[r][c] = acc;
    }
  __global float* out = tiles + ((size_t)n * 36 * q.s0 + ic) * count + ty * q.s2 + tx;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      float acc = 0.0f;
      for (int i = 0; i < 6; ++i) acc += t[r][i] * kWinogradBt[c][i];
      out[(size_t)(r * 6 + c) * q.s0 * count] = acc;
    }
}

// Step 2, one (tile, group of four out channels, position, item) per work-item: the sums over the
// input channels.
__kernel void winograd4x4_multiply(__global const float* tiles, __global float* products,
                                   TRANSFORMED_IN transformed, int8 q, int4 gw, int halves) {
  const int tile = get_global_id(0), group = get_global_id(1), z = get_global_id(2);
  const int count = q.s2 * q.s3;
  if (tile >= count || group * 4 >= q.s1) return;
  const int position = z % 36, n = z / 36;
  __global const float* v = tiles + ((size_t)n * 36 + position) * q.s0 * count + tile;
  for (int oc = group * 4; oc < min(group * 4 + 4, q.s1); ++oc) {
    float acc = 0.0f;
    for (int ic = 0; ic < q.s0; ++ic)
      acc = fma(transformedAt(transformed, gw, ic, oc, position, halves), v[(size_t)ic * count], acc);
    products[(((size_t)n * 36 + position) * q.s1 + oc) * count + tile] = acc;
  }
}

// One output tile of plane k (n x planes + plane) from its products, with `b` added and the fused
// activation (PReLU by `slope`).
void winogradStoreTile(__global const float* products, DST_AT(2) dst, int4 gd, int8 q, int tx, int ty, int k,
                       float b, float slope) {
  const int n = k / q.s1, plane = k % q.s1, count = q.s2 * q.s3;
  __global const float* m = products + ((size_t)n * 36 * q.s1 + plane) * count + ty * q.s2 + tx;
  float t[4][6];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c) {
      float acc = 0.0f;
      for (int i = 0; i < 6; ++i) acc += kWinogradAt[r][i] * m[(size_t)(i * 6 + c) * q.s1 * count];
      t[r][c] = acc;
    }
  for (int r = 0; r < 4 && ty * 4 + r < gd.y; ++r) {
    float y[4];
    for (int c = 0; c < 4; ++c) {
      float acc = 0.0f;
      for (int i = 0; i < 6; ++i) acc += t[r][i] * kWinogradAt[c][i];
      y[c] = acc + b;
    }
    const float4 v = fusedActivation((float4)(y[0], y[1], y[2], y[3]), q.s7, slope);
    STORE4(dst, gd, tx * 4, ty * 4 + r, k, keepInside(v, tx * 4, gd.x));
  }
}

// Step 3, one output tile of one plane per work-item, with the bias and the fused activation's slopes
// (bit 0 and bit 1 of `halves`: as halves).
__kernel void winograd4x4_output(__global const float* work, uint productsAt, DST_AT(2) dst, __global const float* bias,
                                 __global const float* slopes, int4 gd, int8 q, int halves) {
  const int tx = get_global_id(0), ty = get_global_id(1), k = get_global_id(2);
  if (tx >= q.s2 || ty >= q.s3) return;
  winogradStoreTile(work + productsAt, dst, gd, q, tx, ty, k, q.s6 ? WEIGHT(bias, k % q.s1, halves & 1) : 0.0f,
                    slopeOf(slopes, k % q.s1, q.s7, halves & 2));
}

// The 3-D convolution of 3 x 3 windows in h and w by the same transforms: every depth slice of every
// channel is a plane of its own, and the window's depth taps are folded into the input channels of
// the transformed weights ([36][out][in x kernel depth]). The steps of the 2-D scheme transform the
// weights (in = in channels x kernel depth), the input planes (in = in channels x in depth) and the
// output planes (out = out channels x out depth); these two multiply and add the bias.
// r: in depth, out depth, kernel depth, depth stride, depth dilation, pad in front.

// Step 2, one (tile, group of four out channels at one out depth, position, item) per work-item: the
// sums over the input channels and the depth taps that fall inside the input; q as the 2-D step with
// in and out channels.
__kernel void winograd3d_multiply(__global const float* tiles, __global float* products,
                                  TRANSFORMED_IN transformed, int8 q, int8 r, int4 gw, int halves) {
  const int tile = get_global_id(0), slab = get_global_id(1), z = get_global_id(2);
  const int count = q.s2 * q.s3, inD = r.s0, outD = r.s1, kd = r.s2;
  const int group = slab / outD, od = slab % outD;
  if (tile >= count || group * 4 >= q.s1) return;
  const int position = z % 36, n = z / 36;
  __global const float* v = tiles + ((size_t)n * 36 + position) * q.s0 * inD * count + tile;
  for (int oc = group * 4; oc < min(group * 4 + 4, q.s1); ++oc) {
    float acc = 0.0f;
    for (int t = 0; t < kd; ++t) {
      const int iz = od * r.s3 - r.s5 + t * r.s4;
      if (iz < 0 || iz >= inD) continue;
      for (int ic = 0; ic < q.s0; ++ic)
        acc = fma(transformedAt(transformed, gw, ic * kd + t, oc, position, halves),
                  v[(size_t)(ic * inD + iz) * count], acc);
    }
    products[(((size_t)n * 36 + position) * q.s1 * outD + oc * outD + od) * count + tile] = acc;
  }
}

// Step 3 of the 3-D scheme: q as the 2-D step with out planes for channels, `depth` the out depth,
// `halves` as the 2-D step's.
__kernel void winograd3d_output(__global const float* work, uint productsAt, DST_AT(2) dst, __global const float* bias,
                                __global const float* slopes, int4 gd, int8 q, int depth, int halves) {
  const int tx = get_global_id(0), ty = get_global_id(1), k = get_global_id(2);
  if (tx >= q.s2 || ty >= q.s3) return;
  winogradStoreTile(work + productsAt, dst, gd, q, tx, ty, k,
                    q.s6 ? WEIGHT(bias, k % q.s1 / depth, halves & 1) : 0.0f,
                    slopeOf(slopes, k % q.s1 / depth, q.s7, halves & 2));
}
