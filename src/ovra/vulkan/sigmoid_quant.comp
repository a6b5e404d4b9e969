#version 450
// Sigmoid of 8-bit tensors: 1 / (1 + exp(-x)) of the input's real values.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#define PUSH_WORDS 14
#define W_WORD 6
#define H_WORD 7
#define Z_WORD 8

#include "activation.glsl"

vec4 activate(vec4 x, int slice) { return 1.0 / (1.0 + exp(-x)); }
