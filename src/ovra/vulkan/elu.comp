#version 450
// ELU: x above 0, alpha (exp(x) - 1) below.
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 5
#define W_WORD 1
#define H_WORD 2
#define Z_WORD 4

#include "activation.glsl"

vec4 activate(vec4 x, int slice) {
  const float alpha = uintBitsToFloat(p.words[0]);
  return mix(alpha * (exp(min(x, vec4(0.0))) - 1.0), x, greaterThan(x, vec4(0.0)));
}
