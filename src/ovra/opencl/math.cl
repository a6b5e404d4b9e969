// Clamping between per-channel bounds, the functions of Math and the comparisons of Compare.

// Each element of plane k between the bounds of its channel k % p.y (p and the forms as the scale
// kernel's): min(max(x, lower), upper) is taken as max(min(x, upper), lower), so that crossed bounds
// give the lower one.
__kernel void clamp_channels(SRC_AT(0) src, DST_AT(1) dst, __global const float* upper, __global const float* lower, int4 gs,
                             int4 gd, int4 p, int forms) {
  ITEM(gd);
  const float hi = WEIGHT(upper, k % p.y, forms & 1), lo = WEIGHT(lower, k % p.y, forms & 2);
  float r[4];
  for (int j = 0; j < 4; ++j) r[j] = fmax(fmin(LOAD(src, gs, min(x0 + j, gd.x - 1), y, k), hi), lo);
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Math functions: 0 |x|, 1 e^x, 2 ln x, 3 sqrt x, 4 x^2, 5 x^a, 7 -x, 8 floor, 9 ceiling, 10 round
// half away from zero, 11 sin, 12 cos, 13 1 / sqrt x (code 6, 1 / x, arrives as 5 with a = -1).
float mathOf(float x, int code, float a) {
  switch (code) {
    case 0: return fabs(x);
    case 1: return exp(x);
    case 2: return log(x);
    case 3: return sqrt(x);
    case 4: return x * x;
    case 5: return pow(x, a);
    case 7: return -x;
    case 8: return floor(x);
    case 9: return ceil(x);
    case 10: return round(x);
    case 11: return sin(x);
    case 12: return cos(x);
    default: return rsqrt(x);
  }
}

__kernel void math_function(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p, float a) {
  ITEM(gd);
  float r[4];
  for (int j = 0; j < 4; ++j) r[j] = mathOf(LOAD(src, gs, min(x0 + j, gd.x - 1), y, k), p.x, a);
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// 1 where the comparison holds, else 0: 0 a == b, 1 a != b, 2 a > b, 3 a >= b, 4 a < b, 5 a <= b.
// The second operand (p.y) is the tensor b, one value, or a constant of the output's shape whose
// planes are dense (element k h w + y w + x). p: code, operand kind (0 tensor, 1 value, 2 constant of
// floats, 3 constant of halves), the value's form and an integer value's zero point. The value
// arrives as the bits its constant holds (s): a float (form 0), a half in the low 16 bits (1), or an
// integer, int32 (2) or uint8 in the low byte (3), that stands for (s - zero point) x step.
float scalarOf(uint s, int form, int zeroPoint, float step) {
  if (form == 0) return as_float(s);
  if (form == 1) {
    const ushort bits = (ushort)s;
    return vload_half(0, (const half*)&bits);
  }
  return (float)((long)(form == 2 ? (int)s : (int)(s & 0xFF)) - zeroPoint) * step;
}

__kernel void compare(SRC_AT(0) a, SRC_AT(1) b, __global const float* kb, DST_AT(3) dst, int4 ga, int4 gb, int4 gd, int4 p,
                      uint s, float step) {
  ITEM(gd);
  const float value = scalarOf(s, p.z, p.w, step);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const float u = LOAD(a, ga, x, y, k);
    const float v = p.y == 0   ? LOAD(b, gb, x, y, k)
                    : p.y == 1 ? value
                               : WEIGHT(kb, ((size_t)k * gd.y + y) * gd.x + x, p.y == 3);
    const int c = p.x;
    r[j] = (c == 0 ? u == v : c == 1 ? u != v : c == 2 ? u > v : c == 3 ? u >= v : c == 4 ? u < v : u <= v)
               ? 1.0f
               : 0.0f;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// A stereo cost volume: output channel d of an item holds, at column x, the mean over the p.x feature
// channels of the left features (input 0) at x against the right features (input 1) at x - d: their
// product (p.z 0) or their absolute difference (p.z 1). Columns whose match falls left of the row get
// 0. p: feature channels, disparities (output channels), kind.
__kernel void cost_volume(SRC_AT(0) left, SRC_AT(1) right, DST_AT(2) dst, int4 gl, int4 gr, int4 gd, int4 p) {
  ITEM(gd);
  const int n = k / p.y, disparity = k % p.y;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1), xr = x - disparity;
    float s = 0.0f;
    for (int c = 0; c < p.x && xr >= 0; ++c) {
      const float a = LOAD(left, gl, x, y, n * p.x + c), b = LOAD(right, gr, xr, y, n * p.x + c);
      s += p.z ? fabs(a - b) : a * b;
    }
    r[j] = s / p.x;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// "gman", a gain map: output channel k (plane k of an item, k = item x p.w + channel) is input channel
// channel / p.z of that item times gain plus offset, both maps of the output's planes: element (x, y)
// of channel c at c x p.x + y x w + x in the gain, c x p.y + y x w + x in the offset. p: gain plane,
// offset plane, fan-out, output channels; forms as the scale kernel's (bit 0 gain, bit 1 offset halves).
__kernel void gman(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, __global const float* gain, __global const float* offset,
                   int4 p, int forms) {
  ITEM(gd);
  const int n = k / p.w, c = k % p.w;
  const int ks = n * (p.w / p.z) + c / p.z;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const size_t at = (size_t)y * gd.x + x;
    r[j] = LOAD(src, gs, x, y, ks) * WEIGHT(gain, (size_t)c * p.x + at, forms & 1) +
           WEIGHT(offset, (size_t)c * p.y + at, forms & 2);
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}
