#version 450
// Copies one input into its channels of the output, starting at channel `off` of the output's batch
// blocks: each invocation rewrites one output slice, keeping the lanes that belong to other inputs.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kAxis = 1;

INPUT(0, src);
INOUT(2, dst);  // binding 1 names the output too, for reading; this kernel reads it here

// {I.w, I.h, I.d, slices(I.c + off mod 4), plane, T.w, T.h, T.d, slices(T.c), plane, the input's first
// slice, off}, then I.c.
layout(push_constant) uniform Push { int words[13]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[5], h = p.words[6], off = p.words[11], channels = p.words[12];
  if (at.x >= w || at.y >= h || at.z >= p.words[3]) return;
  const int slice = off / 4 + at.z;
  vec4 v = LOAD_RW(dst, at.x, at.y, slice, w, h);
  for (int k = 0; k < 4; ++k) {
    const int c = slice * 4 + k - off;
    if (c >= 0 && c < channels) v[k] = LOAD(src, at.x, at.y, p.words[10] + c / 4, w, h)[c % 4];
  }
  STORE(dst, at.x, at.y, slice, w, h, v);
}
