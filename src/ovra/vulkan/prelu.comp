#version 450
// PReLU: x at or above 0, its channel's slope times x below.
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 4
#define W_WORD 0
#define H_WORD 1
#define Z_WORD 3
#define ONE_CONSTANT 1
#define ITEM_SLICES_WORD 2
#include "activation.glsl"

vec4 activate(vec4 x, int slice) {
  const vec4 a = CONST4(k0, channelSlice(slice));
  return mix(a * x, x, greaterThanEqual(x, vec4(0.0)));
}
