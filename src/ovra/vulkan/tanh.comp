#version 450
// TanH.
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 3
#define W_WORD 0
#define H_WORD 1
#define Z_WORD 2

#include "activation.glsl"

vec4 activate(vec4 x, int slice) { return tanh(x); }
