#version 450
// The first pass of float global pooling: every column of every slice reduced down its rows into one
// row of the scratch, the maximum (method 0) or the mean (method 1).
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kMethod = 0;

INPUT(0, src);
OUTPUT(1, dst);

// {3, w, h, slices, plane} of the input as read, then of the input; the scratch is one row as wide.
layout(push_constant) uniform Push { int words[10]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[1], inH = p.words[2], w = p.words[6];
  if (at.x >= w || at.y != 0 || at.z >= SLICE_COUNT(dst, w, 1)) return;
  vec4 r = kMethod == 0 ? vec4(-3.402823466e38) : vec4(0.0);
  for (int y = 0; y < inH; ++y) {
    const vec4 v = LOAD(src, at.x, y, at.z, inW, inH);
    r = kMethod == 0 ? max(r, v) : r + v;
  }
  if (kMethod != 0) r *= 1.0 / float(inH);
  STORE(dst, at.x, 0, at.z, w, 1, r);
}
