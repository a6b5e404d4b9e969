#version 450
// Reshape of 8-bit tensors: {r(I), I.w, I.h, I.d, I.c, r(T), T.w, T.h, T.d, T.c}, then T.n.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#define PUSH_WORDS 11
#define IW 1
#define IH 2
#define ID 3
#define IC 4
#define TW 6
#define TH 7
#define TD 8
#define TC 9
#define TN 10
#include "reshape.glsl"
