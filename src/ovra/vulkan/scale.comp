#version 450
// Scale: each channel times its scale (k0) plus its bias (k1), then the fused activation (word 11 of
// the layer: 0 none, 1 ReLU, 2 ReLU6).
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 9
#define W_WORD 4
#define H_WORD 5
#define Z_WORD 8
#define CONSTANTS_AFTER 1
#define ITEM_SLICES_WORD 6
#include "activation.glsl"

layout(constant_id = 3) const int kActivation = 0;

vec4 activate(vec4 x, int slice) {
  const int s = channelSlice(slice);
  vec4 r = fma(x, CONST4(k0, s), CONST4(k1, s));
  if (kActivation == 1) r = max(r, vec4(0.0));
  if (kActivation == 2) r = clamp(r, vec4(0.0), vec4(6.0));
  return r;
}
