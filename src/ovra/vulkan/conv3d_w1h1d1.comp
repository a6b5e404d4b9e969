#version 450
// Direct 3-D convolution of float tensors.
#extension GL_GOOGLE_include_directive : require
#include "conv3d.glsl"
