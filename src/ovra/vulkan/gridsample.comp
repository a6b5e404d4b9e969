#version 450
// GridSample over a grid that the layer holds as its constant.
#extension GL_GOOGLE_include_directive : require
#include "gridsample.glsl"
