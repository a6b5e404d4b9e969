#version 450
// Inner product of float tensors.
#extension GL_GOOGLE_include_directive : require
#include "innerproduct.glsl"
