#version 450
// The net input conversion into an 8-bit tensor; one program for each storage.
#extension GL_GOOGLE_include_directive : require
#define QUANT_TENSOR 1
#include "net_input.glsl"
