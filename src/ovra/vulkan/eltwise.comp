#version 450
// Element-wise combination of two float tensors.
#extension GL_GOOGLE_include_directive : require
#include "eltwise.glsl"
