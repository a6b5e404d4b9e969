// Activations of one element: 0 ReLU, 1 ReLU6, 2 PReLU (a slope per channel, or one for all),
// 3 sigmoid, 4 tanh, 5 hardswish x min(max(x + 3, 0), 6) / 6, 6 hardsigmoid min(max(a x + b, 0), 1),
// 7 ELU (x, or a (e^x - 1) below 0), 8 softplus log(1 + e^x). p: code, channels, slope count, 1 for
// slopes as halves; q: a, b.

float activate(float x, int code, float slope, float2 q) {
  switch (code) {
    case 0: return fmax(x, 0.0f);
    case 1: return clamp(x, 0.0f, 6.0f);
    case 2: return x > 0.0f ? x : slope * x;
    case 3: return 1.0f / (1.0f + exp(-x));
    case 4: return tanh(x);
    case 5: return x * (clamp(x + 3.0f, 0.0f, 6.0f) / 6.0f);
    case 6: return clamp(fma(q.x, x, q.y), 0.0f, 1.0f);
    case 7: return x > 0.0f ? x : q.x * expm1(x);
    // Past 20, log(1 + e^x) is x to float precision, and e^x would soon overflow.
    default: return x > 20.0f ? x : log1p(exp(x));
  }
}

__kernel void unary(SRC_AT(0) src, DST_AT(1) dst, __global const float* slopes, int4 gs, int4 gd, int4 p, float2 q) {
  ITEM(gd);
  const float slope = p.x == 2 ? WEIGHT(slopes, p.z == 1 ? 0 : k % p.y, p.w) : 0.0f;
  float r[4];
  for (int j = 0; j < 4; ++j) r[j] = activate(LOAD(src, gs, min(x0 + j, gd.x - 1), y, k), p.x, slope, q);
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}
