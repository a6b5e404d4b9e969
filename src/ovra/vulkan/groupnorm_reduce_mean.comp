#version 450
// The mean of every group of channels.
#extension GL_GOOGLE_include_directive : require
#include "groupnorm_reduce.glsl"
