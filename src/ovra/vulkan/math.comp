#version 450
// Math: one function of each element, its code the layer's word 8 (kFunction) and its parameter a the
// float of word 9: 0 |x|, 1 e^x, 2 ln x, 3 sqrt x, 4 x^2, 5 x^a, 6 1 / x, 7 -x, 8 floor, 9 ceiling,
// 10 round half away from zero, 11 sin, 12 cos, 13 1 / sqrt x.
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 5
#define W_WORD 0
#define H_WORD 1
#define Z_WORD 4
#include "activation.glsl"

layout(constant_id = 3) const int kFunction = 0;

// x^a, with the sign of x kept for odd integer powers of a negative base.
vec4 power(vec4 x, float a) {
  const vec4 m = pow(abs(x), vec4(a));
  if (a != floor(a)) return mix(m, vec4(uintBitsToFloat(0x7fc00000u)), lessThan(x, vec4(0.0)));
  return mod(a, 2.0) == 1.0 ? mix(m, -m, lessThan(x, vec4(0.0))) : m;
}

// Halves away from zero; the fraction is compared, since |x| + 0.5 can round up in float.
vec4 roundAway(vec4 x) {
  const vec4 whole = floor(abs(x));
  return sign(x) * (whole + vec4(greaterThanEqual(abs(x) - whole, vec4(0.5))));
}

vec4 activate(vec4 x, int slice) {
  switch (kFunction) {
    case 0: return abs(x);
    case 1: return exp(x);
    case 2: return log(x);
    case 3: return sqrt(x);
    case 4: return x * x;
    case 5: return power(x, uintBitsToFloat(p.words[3]));
    case 6: return 1.0 / x;
    case 7: return -x;
    case 8: return floor(x);
    case 9: return ceil(x);
    case 10: return roundAway(x);
    case 11: return sin(x);
    case 12: return cos(x);
    default: return inversesqrt(x);
  }
}
