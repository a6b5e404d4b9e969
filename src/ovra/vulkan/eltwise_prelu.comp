#version 450
// Element-wise combination of two float tensors followed by PReLU by per-channel slopes.
#extension GL_GOOGLE_include_directive : require
#define SLOPES
#include "eltwise.glsl"
