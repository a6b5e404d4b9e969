#version 450
// The column of the first smallest value of each row, or the first smallest channel of each pixel.
#extension GL_GOOGLE_include_directive : require
#define LARGEST 0
#include "arg_extremum.glsl"
