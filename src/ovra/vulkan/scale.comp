#version 450
// Scale: each channel times its scale (k0), plus its bias (k1) when the layer's bias flag (word 11)
// is 1. With kPerElement the constants hold one value per element of the output's planes, in the
// tensor's own four-channel form (buffer storage only).
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 9
#define W_WORD 4
#define H_WORD 5
#define Z_WORD 8
#define CONSTANTS_AFTER 1
#define ITEM_SLICES_WORD 6
#define ACTIVATE_AT 1
#include "activation.glsl"

layout(constant_id = 3) const int kBiasFlag = 0;
layout(constant_id = 4) const int kPerElement = 0;

vec4 activate(vec4 x, ivec3 at) {
  const int s = kPerElement == 1 ? (at.z * int(p.words[H_WORD]) + at.y) * int(p.words[W_WORD]) + at.x
                                 : channelSlice(at.z);
  return kBiasFlag == 1 ? fma(x, CONST4(k0, s), CONST4(k1, s)) : x * CONST4(k0, s);
}
