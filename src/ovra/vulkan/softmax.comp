#version 450
// Softmax along the channels (axis 1), the rows of a column (axis 2) or a row (axis 3). Each
// invocation writes one output slice of one pixel, gathering the line it belongs to.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kAxis = 1;

INPUT(0, src);
OUTPUT(1, dst);

// {3, w, h, channels, plane} of the input, {3, w, h, slices, plane} of the output, then the batches.
layout(push_constant) uniform Push { int words[11]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[6], h = p.words[7], itemSlices = p.words[8], channels = p.words[3];
  if (at.x >= w || at.y >= h || at.z >= itemSlices * p.words[10]) return;
  const int first = (at.z / itemSlices) * itemSlices;
  vec4 r;
  if (kAxis == 1) {
    float m = -3.402823466e38;
    for (int c = 0; c < channels; ++c) m = max(m, LOAD(src, at.x, at.y, first + c / 4, w, h)[c % 4]);
    float sum = 0.0;
    for (int c = 0; c < channels; ++c) sum += exp(LOAD(src, at.x, at.y, first + c / 4, w, h)[c % 4] - m);
    r = exp(LOAD(src, at.x, at.y, at.z, w, h) - m) / sum;
  } else {
    const int count = kAxis == 2 ? h : w;
    vec4 m = vec4(-3.402823466e38);
    for (int i = 0; i < count; ++i) {
      m = max(m, kAxis == 2 ? LOAD(src, at.x, i, at.z, w, h) : LOAD(src, i, at.y, at.z, w, h));
    }
    vec4 sum = vec4(0.0);
    for (int i = 0; i < count; ++i) {
      sum += exp((kAxis == 2 ? LOAD(src, at.x, i, at.z, w, h) : LOAD(src, i, at.y, at.z, w, h)) - m);
    }
    r = exp(LOAD(src, at.x, at.y, at.z, w, h) - m) / sum;
  }
  STORE(dst, at.x, at.y, at.z, w, h, r);
}
