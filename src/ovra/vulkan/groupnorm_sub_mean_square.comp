#version 450
// The squared difference of every element from the mean of its group of channels.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

INPUT(0, src);
INPUT(1, means);
OUTPUT(2, squares);

// As groupnorm_reduce.glsl.
layout(push_constant) uniform Push { int words[12]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[4], h = p.words[5], itemSlices = p.words[6], groups = p.words[11];
  if (at.x >= w || at.y >= h || at.z >= itemSlices * p.words[8]) return;
  const int item = at.z / itemSlices, group = (at.z % itemSlices) / (itemSlices / groups);
  const float mean = LOAD(means, 0, 0, item * ((groups + 3) / 4) + group / 4, 1, 1)[group % 4];
  const vec4 d = LOAD(src, at.x, at.y, at.z, w, h) - vec4(mean);
  STORE(squares, at.x, at.y, at.z, w, h, d * d);
}
