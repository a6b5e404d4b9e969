#version 450
// The net output conversion from an 8-bit tensor; one program for each storage.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "net_output.glsl"
