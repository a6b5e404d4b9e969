#version 450
// The input repeated: every output index taken modulo the input's extent.
#extension GL_GOOGLE_include_directive : require
#define STATED_WORDS 6
#include "gather.glsl"

bool source(ivec4 o, out ivec4 i) {
  i = ivec4(o.x % IN_N, o.y % IN_C, o.z % IN_H, o.w % IN_W);
  return true;
}
