#version 450
// The second pass of float global pooling: the scratch row of every slice reduced across into the
// output, the maximum (method 0) or the mean (method 1).
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kMethod = 0;

INPUT(0, src);
OUTPUT(1, dst);

// {3, w, h, slices, plane} of the input, then of the output; the scratch is one row of the input's width.
layout(push_constant) uniform Push { int words[10]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[1], outW = p.words[6], outH = p.words[7];
  if (at.x >= outW || at.y >= outH || at.z >= SLICE_COUNT(dst, outW, outH)) return;
  vec4 r = kMethod == 0 ? vec4(-3.402823466e38) : vec4(0.0);
  for (int x = 0; x < w; ++x) {
    const vec4 v = LOAD(src, x, 0, at.z, w, 1);
    r = kMethod == 0 ? max(r, v) : r + v;
  }
  if (kMethod != 0) r *= 1.0 / float(w);
  STORE(dst, at.x, at.y, at.z, outW, outH, r);
}
