#version 450
// Writes zeros over a box of a tensor image: {x origin, y origin, width, height, slices, 0}. Image storage
// clears a Conv's right and bottom pad border this way, where the image is larger than its tensor.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

OUTPUT(0, dst);

layout(push_constant) uniform Push { uint words[6]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = int(p.words[2]), h = int(p.words[3]);
  if (at.x >= w || at.y >= h || at.z >= int(p.words[4])) return;
  STORE(dst, int(p.words[0]) + at.x, int(p.words[1]) + at.y, at.z, w, h, vec4(0.0));
}
