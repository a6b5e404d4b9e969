#version 450
// Scale: each channel times its scale (k0), plus its bias (k1) when the layer's bias flag (word 11)
// is 1.
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 9
#define W_WORD 4
#define H_WORD 5
#define Z_WORD 8
#define CONSTANTS_AFTER 1
#define ITEM_SLICES_WORD 6
#include "activation.glsl"

layout(constant_id = 3) const int kBiasFlag = 0;

vec4 activate(vec4 x, int slice) {
  const int s = channelSlice(slice);
  return kBiasFlag == 1 ? fma(x, CONST4(k0, s), CONST4(k1, s)) : x * CONST4(k0, s);
}
