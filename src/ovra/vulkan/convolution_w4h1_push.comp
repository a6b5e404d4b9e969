#version 450
// Convolution, four output columns an invocation.
#extension GL_GOOGLE_include_directive : require
#define COLUMNS 4
#include "convolution_push.glsl"
