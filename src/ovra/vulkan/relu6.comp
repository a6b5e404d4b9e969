#version 450
// ReLU6: min(max(x, 0), 6).
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 4
#define W_WORD 0
#define H_WORD 1
#define Z_WORD 3

#include "activation.glsl"

vec4 activate(vec4 x, int slice) { return clamp(x, vec4(0.0), vec4(6.0)); }
