#version 450
// The column of the first largest value of each row, or the first largest channel of each pixel.
#extension GL_GOOGLE_include_directive : require
#define LARGEST 1
#include "arg_extremum.glsl"
