#version 450
// GridSample over a grid that the layer takes as its second input.
#extension GL_GOOGLE_include_directive : require
#define GRID_INPUT 1
#include "gridsample.glsl"
