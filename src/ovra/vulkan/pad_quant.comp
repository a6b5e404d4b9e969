#version 450
// Padding of 8-bit tensors: the bytes move as they are, and a constant pad is the byte of the pad value
// in the output's scale and zero point, the word after the mode and the pads.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#define EXTRA_WORDS 5
#define PAD_VALUE float(EXTRA(4))
#include "pad.glsl"
