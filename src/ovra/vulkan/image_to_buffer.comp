#version 450
// The net output conversion; one program for each storage.
#extension GL_GOOGLE_include_directive : require
#include "net_output.glsl"
