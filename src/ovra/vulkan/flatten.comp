#version 450
// Flatten: {I.w, I.h, I.n, slices(I.c), T.w, T.h, T.n, slices(T.c)}, then I.c, T.c, I.d and T.d.
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 12
#define IW 0
#define IH 1
#define IC 8
#define TW 4
#define TH 5
#define TC 9
#define TN 6
#define ID 10
#define TD 11
#include "reshape.glsl"
