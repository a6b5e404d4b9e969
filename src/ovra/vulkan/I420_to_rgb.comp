#version 450
// I420ToRGB over float tensors.
#extension GL_GOOGLE_include_directive : require
#include "i420_to_rgb.glsl"
