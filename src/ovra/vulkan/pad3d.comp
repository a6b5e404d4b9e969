#version 450
// Conv3D's padded copy of a float input.
#extension GL_GOOGLE_include_directive : require
#include "pad3d.glsl"
