#version 450
// The mean of the squared differences of every group of channels: its variance.
#extension GL_GOOGLE_include_directive : require
#include "groupnorm_reduce.glsl"
