#version 450
// Sigmoid: 1 / (1 + exp(-x)).
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 10
#define W_WORD 6
#define H_WORD 7
#define Z_WORD 8

#include "activation.glsl"

vec4 activate(vec4 x, int slice) { return 1.0 / (1.0 + exp(-x)); }
