#version 450
// (x - mean) x scale per channel.
#extension GL_GOOGLE_include_directive : require
#include "normalize.glsl"
