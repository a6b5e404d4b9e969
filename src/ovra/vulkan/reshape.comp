#version 450
// Reshape: {I.w, I.h, slices(I.c), T.w, T.h, slices(T.c)}, then I.c, T.c, T.n, I.d and T.d.
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 11
#define IW 0
#define IH 1
#define IC 6
#define TW 3
#define TH 4
#define TC 7
#define TN 8
#define ID 9
#define TD 10
#include "reshape.glsl"
