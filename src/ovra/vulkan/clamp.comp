#version 450
// Clamp: each channel between its lower bound (k0) and its upper bound (k1).
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 4
#define W_WORD 0
#define H_WORD 1
#define Z_WORD 3
#define TWO_CONSTANTS 1
#define ITEM_SLICES_WORD 2
#include "activation.glsl"

vec4 activate(vec4 x, int slice) {
  const int s = channelSlice(slice);
  return max(min(x, CONST4(k1, s)), CONST4(k0, s));
}
