#version 450
// Reshape: {I.w, I.h, slices(I.c), T.w, T.h, slices(T.c)}, then I.c, T.c and T.n.
#extension GL_GOOGLE_include_directive : require
#define PUSH_WORDS 9
#define IW 0
#define IH 1
#define IC 6
#define TW 3
#define TH 4
#define TC 7
#define TN 8
#include "reshape.glsl"
