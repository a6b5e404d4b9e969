#version 450
// The product of two matrices for every channel of every batch item: out(i, j) = sum over k of
// a(i, k) b(k, j). The four channels of a slice are four independent products, one per lane.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

INPUT(0, a);
INPUT(1, b);
OUTPUT(2, dst);

// The output's width, height and slices of one batch item, the inner length, then the batches.
layout(push_constant) uniform Push { int words[5]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[0], h = p.words[1], inner = p.words[3];
  if (at.x >= w || at.y >= h || at.z >= p.words[2] * p.words[4]) return;
  vec4 r = vec4(0.0);
  for (int k = 0; k < inner; ++k) r = fma(LOAD(a, k, at.y, at.z, inner, h), LOAD(b, at.x, k, at.z, w, inner), r);
  STORE(dst, at.x, at.y, at.z, w, h, r);
}
