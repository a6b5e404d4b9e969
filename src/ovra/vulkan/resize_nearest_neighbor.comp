#version 450
#extension GL_GOOGLE_include_directive : require
#include "resize_nearest_neighbor.glsl"
