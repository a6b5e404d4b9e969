#version 450
// Bilinear resampling of float tensors.
#extension GL_GOOGLE_include_directive : require
#include "resizeBilinear.glsl"
