#version 450
// Concat of float tensors.
#extension GL_GOOGLE_include_directive : require
#include "concat.glsl"
