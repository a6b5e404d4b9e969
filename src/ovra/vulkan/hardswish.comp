#version 450
// HardSwish: x min(max(x + 3, 0), 6) / 6.
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 4
#define W_WORD 0
#define H_WORD 1
#define Z_WORD 3

#include "activation.glsl"

vec4 activate(vec4 x, int slice) { return x * (clamp(x + 3.0, vec4(0.0), vec4(6.0)) * (1.0 / 6.0)); }
