#version 450
// Convolution, eight output columns an invocation: 3 x 3 unit-stride kernels on the devices that take it.
#extension GL_GOOGLE_include_directive : require
#define COLUMNS 8
#include "convolution_push.glsl"
