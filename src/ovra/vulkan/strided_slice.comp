#version 450
// Every stride-th channel, row and column from a start.
#extension GL_GOOGLE_include_directive : require
#define STATED_WORDS 12
#define EXTRA_WORDS 6
#include "gather.glsl"

// The stated words hold the starts and strides as the layer does; the starts with negative values
// resolved, then the strides, of the channels, rows and columns follow the shapes.
bool source(ivec4 o, out ivec4 i) {
  i = ivec4(o.x, ivec3(EXTRA(0), EXTRA(1), EXTRA(2)) + o.yzw * ivec3(EXTRA(3), EXTRA(4), EXTRA(5)));
  return true;
}
