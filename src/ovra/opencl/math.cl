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

// Bilateral slice-apply: each output pixel takes an affine colour transform from a bilateral grid
// of coefficients (input 0: p.y depth cells, channel z x p.s5 + j holding coefficient j of depth z;
// its w x h cells spread over the picture) at the pixel's place and its guide value (input 1,
// channel 0, 0..1 along the depth), and applies it to the picture (input 2, p.x channels). Output
// channel o is the sum over i of coefficient o x p.s4 + i times picture channel i, plus coefficient
// o x p.s4 + p.x when p.s4 > p.x (an offset per output channel). The grid is read trilinearly at
// cell centres, clamped at its edges. p: picture channels, depth cells, grid w, grid h, coefficients
// per output channel, coefficients per depth cell; r: 1 / picture w, 1 / picture h.
__kernel void bilateral_slice_apply(SRC_AT(0) src, SRC_AT(1) guide, SRC_AT(2) grid, DST_AT(3) dst, int4 gs, int4 gg,
                                    int4 gc, int4 gd, int8 p, float2 r) {
  ITEM(gd);
  const int outs = p.s5 / p.s4, n = k / outs, o = k % outs;
  const float gy = ((float)y + 0.5f) * r.y * (float)p.s3 - 0.5f;
  const int y0 = (int)floor(gy);
  const float fy = gy - (float)y0;
  float v[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const float gx = ((float)x + 0.5f) * r.x * (float)p.s2 - 0.5f;
    const float gz = LOAD(guide, gg, x, y, n) * (float)p.s1 - 0.5f;
    const int xa = (int)floor(gx), za = (int)floor(gz);
    const float fx = gx - (float)xa, fz = gz - (float)za;
    float sum = 0.0f;
    for (int i = 0; i < p.s4; ++i) {
      const int coefficient = o * p.s4 + i;
      float a = 0.0f;
      for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            const float w = (dx ? fx : 1.0f - fx) * (dy ? fy : 1.0f - fy) * (dz ? fz : 1.0f - fz);
            const int cx = clamp(xa + dx, 0, p.s2 - 1), cy = clamp(y0 + dy, 0, p.s3 - 1),
                      cz = clamp(za + dz, 0, p.s1 - 1);
            a += w * LOAD(grid, gc, cx, cy, (n * p.s1 + cz) * p.s5 + coefficient);
          }
      sum += i < p.x ? a * LOAD(src, gs, x, y, n * p.x + i) : a;
    }
    v[j] = sum;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(v[0], v[1], v[2], v[3]), x0, gd.x));
}
