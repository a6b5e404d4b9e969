#version 450
// x / scale + mean per channel, the inverse of normalize.
#extension GL_GOOGLE_include_directive : require
#define UNNORMALIZE
#include "normalize.glsl"
