// Dense products and anchor boxes: inner products along the whole input, the channels or the rows,
// matrix products of planes, and the prior boxes of a detection head. Weights, matrices held by the
// net and parameter lists are packed buffers: floats, and where a kernel takes weight forms, halves
// for each tensor whose bit is set (WEIGHT).

// The fused activation of a dense product: 0 none, 1 ReLU, 2 ReLU6, 3 PReLU by output channel.
float4 denseActivation(float4 v, int kind, __global const float* slopes, int channel) {
  if (kind == 1) return fmax(v, 0.0f);
  if (kind == 2) return clamp(v, 0.0f, 6.0f);
  if (kind == 3) return select(v, v * slopes[channel], v < 0.0f);
  return v;
}

// Inner product of output value t = bias[t] + row t . input, the input read in (c, h, w) order and
// the output values numbered in (c, h, w) order. One work-group (width a power of two, at most 64)
// per four output values along a row: its items sum strided parts of the rows, then add them up.
// p: input c, output c, has bias, activation; forms: bit 0 the weights, bit 1 the bias as halves.
__kernel void inner_product_chw(SRC_AT(0) src, DST_AT(1) dst, __global const float* weights, __global const float* bias,
                                __global const float* slopes, int4 gs, int4 gd, int4 p, int forms) {
  __local float4 partial[64];
  const int lane = get_local_id(0), width = get_local_size(0);
  const int oc = get_global_id(1), z = get_global_id(2);
  const int across = (gd.x + 3) / 4, quads = across * gd.y;
  const int n = z / quads, y = z % quads / across, x0 = z % quads % across * 4;
  const int inC = p.x, outC = p.y, plane = gs.y * gs.x;
  const size_t length = (size_t)inC * plane;
  size_t t[4];
  for (int j = 0; j < 4; ++j) t[j] = ((size_t)oc * gd.y + y) * gd.x + min(x0 + j, gd.x - 1);
  float4 acc = (float4)(0.0f);
  for (size_t i = lane; i < length; i += width) {
    const int ic = i / plane, at = i % plane;
    const float v = LOAD(src, gs, at % gs.x, at / gs.x, n * inC + ic);
    acc = fma((float4)(v),
              (float4)(WEIGHT(weights, t[0] * length + i, forms & 1), WEIGHT(weights, t[1] * length + i, forms & 1),
                       WEIGHT(weights, t[2] * length + i, forms & 1), WEIGHT(weights, t[3] * length + i, forms & 1)),
              acc);
  }
  partial[lane] = acc;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int step = width / 2; step > 0; step /= 2) {
    if (lane < step) partial[lane] += partial[lane + step];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lane != 0) return;
  float4 r = partial[0];
  if (p.z)
    r += (float4)(WEIGHT(bias, t[0], forms & 2), WEIGHT(bias, t[1], forms & 2), WEIGHT(bias, t[2], forms & 2),
                  WEIGHT(bias, t[3], forms & 2));
  STORE4(dst, gd, x0, y, n * outC + oc, keepInside(denseActivation(r, p.w, slopes, oc), x0, gd.x));
}

// Inner product across the channels at every position: weights [output c][input c].
__kernel void inner_product_c(SRC_AT(0) src, DST_AT(1) dst, __global const float* weights, __global const float* bias,
                              __global const float* slopes, int4 gs, int4 gd, int4 p, int forms) {
  ITEM(gd);
  const int inC = p.x, outC = p.y;
  const int n = k / outC, oc = k % outC;
  float4 acc = (float4)(p.z ? WEIGHT(bias, oc, forms & 2) : 0.0f);
  for (int ic = 0; ic < inC; ++ic)
    acc = fma(LOAD4_WITH(LOAD, src, gs, x0, y, n * inC + ic, gs.x),
              (float4)(WEIGHT(weights, (size_t)oc * inC + ic, forms & 1)), acc);
  STORE4(dst, gd, x0, y, k, keepInside(denseActivation(acc, p.w, slopes, oc), x0, gd.x));
}

// Inner product along each row: output column u = bias[u] + weights row u . input row, weights
// [output w][input w].
__kernel void inner_product_w(SRC_AT(0) src, DST_AT(1) dst, __global const float* weights, __global const float* bias,
                              __global const float* slopes, int4 gs, int4 gd, int4 p, int forms) {
  ITEM(gd);
  const int channel = k % p.y;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int u = min(x0 + j, gd.x - 1);
    const size_t row = (size_t)u * gs.x;
    float acc = 0.0f;
    for (int i = 0; i < gs.x; ++i) acc = fma(LOAD(src, gs, i, y, k), WEIGHT(weights, row + i, forms & 1), acc);
    r[j] = acc + (p.z ? WEIGHT(bias, u, forms & 2) : 0.0f);
  }
  const float4 v = denseActivation((float4)(r[0], r[1], r[2], r[3]), p.w, slopes, channel);
  STORE4(dst, gd, x0, y, k, keepInside(v, x0, gd.x));
}

// Plane products: output plane (b, c) = A plane (b, c) x B plane (b, c), A (m x K), B (K x w). An
// operand of one batch item that the net holds serves every item. With `vectors` the left operand is
// one value per plane: row b of the output is the K values of item b times B's first plane.
// Matrices the net holds are float buffers of packed planes, read in place of the activation. With a
// bias, its value of the output column is added to every row before the activation.
// p: K, output c, A c, h, w, n, held, B c, h, w, n, held, vectors, activation, bias, weight forms
//    (bit 0 the held operand, bit 1 the bias as halves).
// A macro, not a function: the two operands may be kept in different forms.
#define MATMUL_OPERAND(act, g, held, isHeld, dims, px, py, item, ch, halves)                               \
  ((isHeld) ? WEIGHT(held,                                                                             \
                     (((size_t)((dims).w == 1 ? 0 : (item)) * (dims).x + (ch)) * (dims).y + (py)) * (dims).z + \
                         (px),                                                                         \
                     halves)                                                                           \
            : LOAD(act, g, px, py, (item) * (dims).x + (ch)))

__kernel void matmul(SRC_AT(0) a, DST_AT(1) dst, SRC_AT(2) b, __global const float* heldA, __global const float* heldB,
                     __global const float* slopes, __global const float* bias, int4 ga, int4 gd, int4 gb,
                     int16 p) {
  ITEM(gd);
  const int K = p.s0, outC = p.s1;
  const int4 dimsA = (int4)(p.s2, p.s3, p.s4, p.s5), dimsB = (int4)(p.s7, p.s8, p.s9, p.sa);
  const int item = k / outC, c = k % outC;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int col = min(x0 + j, gd.x - 1);
    float acc = 0.0f;
    for (int i = 0; i < K; ++i) {
      const float left = p.sc ? MATMUL_OPERAND(a, ga, heldA, p.s6, dimsA, 0, 0, item, i, p.sf & 1)
                              : MATMUL_OPERAND(a, ga, heldA, p.s6, dimsA, i, y, item, c, p.sf & 1);
      const float right = p.sc ? MATMUL_OPERAND(b, gb, heldB, p.sb, dimsB, col, i, 0, 0, p.sf & 1)
                               : MATMUL_OPERAND(b, gb, heldB, p.sb, dimsB, col, i, item, c, p.sf & 1);
      acc = fma(left, right, acc);
    }
    r[j] = acc + (p.se ? WEIGHT(bias, col, p.sf & 2) : 0.0f);
  }
  const float4 v = denseActivation((float4)(r[0], r[1], r[2], r[3]), p.sd, slopes, c);
  STORE4(dst, gd, x0, y, k, keepInside(v, x0, gd.x));
}

// The prior boxes of one feature-map cell, four corners each as fractions of the image, then their
// variances in the second plane. Per minimum size s: the square of side s; with maximum sizes, the
// square of side sqrt(s x max); then per aspect ratio r other than 1 the box of s sqrt(r) by s / sqrt(r).
// Boxes are clipped to [0, 1] when asked.
// q: minimum, maximum and aspect counts, priors per cell, feature w and h, image w and h, clip.
// f: step w and h, offset, then the four variances.
void putBox(DST_AT(3) dst, int4 gd, int at, float4 box, float4 variances, int clip) {
  if (clip) box = clamp(box, 0.0f, 1.0f);
  const float v[4] = {box.x, box.y, box.z, box.w}, s[4] = {variances.x, variances.y, variances.z, variances.w};
  for (int i = 0; i < 4; ++i) {
    STORE4(dst, gd, 0, at + i, 0, (float4)(v[i], 0.0f, 0.0f, 0.0f));
    STORE4(dst, gd, 0, at + i, 1, (float4)(s[i], 0.0f, 0.0f, 0.0f));
  }
}

__kernel void priorbox(__global const float* minSizes, __global const float* maxSizes,
                       __global const float* aspects, DST_AT(3) dst, int4 gd, int16 q, float8 f) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= q.s4 || y >= q.s5) return;
  const float cx = ((float)x + f.s2) * f.s0, cy = ((float)y + f.s2) * f.s1;
  const float rx = 1.0f / (float)q.s6, ry = 1.0f / (float)q.s7;
  const float4 variances = (float4)(f.s3, f.s4, f.s5, f.s6);
  int at = (y * q.s4 + x) * q.s3 * 4;
  for (int i = 0; i < q.s0; ++i) {
    const float s = minSizes[i];
    float hw = s * 0.5f, hh = s * 0.5f;
    putBox(dst, gd, at, (float4)((cx - hw) * rx, (cy - hh) * ry, (cx + hw) * rx, (cy + hh) * ry), variances, q.s8);
    at += 4;
    if (q.s1 > 0) {
      hw = hh = sqrt(maxSizes[i] * s) * 0.5f;
      putBox(dst, gd, at, (float4)((cx - hw) * rx, (cy - hh) * ry, (cx + hw) * rx, (cy + hh) * ry), variances, q.s8);
      at += 4;
    }
    for (int a = 0; a < q.s2; ++a) {
      if (fabs(aspects[a] - 1.0f) < 1e-6f) continue;
      const float r = sqrt(aspects[a]);
      hw = r * s * 0.5f, hh = s / r * 0.5f;
      putBox(dst, gd, at, (float4)((cx - hw) * rx, (cy - hh) * ry, (cx + hw) * rx, (cy + hh) * ry), variances, q.s8);
      at += 4;
    }
  }
}

// A one-layer LSTM over the rows of every plane: row t of input plane s is step t of sequence s, and
// row t of output plane s its hidden state. The gates are, in this order, input, forget, cell and
// output, each of H values: W (4H x input w) and R (4H x H) hold their rows, `bias` 4H values. Every
// sequence starts from zero hidden and cell states. `gates` holds the gate values of every sequence
// and step (4H each); `hidden` and `cell` the states of every sequence, one row of each per sequence
// at their row pitches.
// q: steps T, H, input w, sequences, weight forms (bit 0 W, bit 1 R, bit 2 the bias as halves), the
// hidden and the cell state's row pitch.
#define LSTM_GATES(q, s, t) (gates + ((size_t)(s) * (q).s0 + (t)) * 4 * (q).s1)
#define LSTM_HIDDEN(q, s) (hidden + (size_t)(s) * (q).s5)
#define LSTM_CELL(q, s) (cell + (size_t)(s) * (q).s6)

// Step 0, for every step at once: the input's part of the gates, and the bias.
__kernel void lstm_step0(SRC_AT(0) src, __global float* gates, __global const float* weights,
                         __global const float* bias, int4 gs, int8 q) {
  const int j = get_global_id(0), gate = get_global_id(1), z = get_global_id(2);
  if (j >= q.s1 || gate >= 4 || z >= q.s0 * q.s3) return;
  const int t = z % q.s0, s = z / q.s0, row = gate * q.s1 + j;
  const size_t w = (size_t)row * q.s2;
  float acc = WEIGHT(bias, row, q.s4 & 4);
  for (int i = 0; i < q.s2; ++i) acc = fma(LOAD(src, gs, i, t, s), WEIGHT(weights, w + i, q.s4 & 1), acc);
  LSTM_GATES(q, s, t)[row] = acc;
}

// Step 1 at step t: the previous hidden state's part of the gates.
__kernel void lstm_step1(int t, __global float* gates, __global const float* hidden,
                         __global const float* recurrent, int8 q) {
  const int j = get_global_id(0), gate = get_global_id(1), s = get_global_id(2);
  if (j >= q.s1 || gate >= 4 || s >= q.s3 || t == 0) return;
  const int row = gate * q.s1 + j;
  const size_t r = (size_t)row * q.s1;
  __global const float* h = LSTM_HIDDEN(q, s);
  float acc = LSTM_GATES(q, s, t)[row];
  for (int m = 0; m < q.s1; ++m) acc = fma(h[m], WEIGHT(recurrent, r + m, q.s4 & 2), acc);
  LSTM_GATES(q, s, t)[row] = acc;
}

float lstmSigmoid(float x) { return 1.0f / (1.0f + exp(-x)); }

// Step 2 at step t: the new cell and hidden states of four consecutive units, and output row t.
__kernel void lstm_step2(int t, __global const float* gates, __global float* hidden, __global float* cell,
                         DST_AT(4) dst, int4 gd, int8 q) {
  const int x0 = get_global_id(0) * 4, s = get_global_id(2);
  if (x0 >= q.s1 || s >= q.s3) return;
  __global const float* g = LSTM_GATES(q, s, t);
  __global float* h = LSTM_HIDDEN(q, s);
  __global float* c = LSTM_CELL(q, s);
  const int H = q.s1;
  float r[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 4 && x0 + k < H; ++k) {
    const int j = x0 + k;
    const float in = lstmSigmoid(g[j]), forget = lstmSigmoid(g[H + j]);
    const float candidate = tanh(g[2 * H + j]), out = lstmSigmoid(g[3 * H + j]);
    const float next = fma(in, candidate, t == 0 ? 0.0f : forget * c[j]);
    c[j] = next;
    h[j] = r[k] = out * tanh(next);
  }
  STORE4(dst, gd, x0, t, s, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}
