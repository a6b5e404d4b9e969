#version 450
// Softmax of float tensors.
#extension GL_GOOGLE_include_directive : require
#include "softmax.glsl"
