#version 450
// Reduction of every batch item across its channels, or across its rows, its columns or both: mean
// (method 0), sum (1), maximum (5) or minimum (6). One invocation writes one output slice of one
// output pixel; a reduction across the channels writes its value into lane 0 of a one-slice output.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kMethod = 0;
layout(constant_id = 4) const int kChannels = 0;
layout(constant_id = 5) const int kRows = 0;
layout(constant_id = 6) const int kColumns = 0;

INPUT(0, src);
OUTPUT(1, dst);

// The input's width, height and raw channel count, then the batch count.
layout(push_constant) uniform Push { int words[4]; } p;

const float kMax = 3.402823466e38;

vec4 fold(vec4 r, vec4 v) { return kMethod == 5 ? max(r, v) : kMethod == 6 ? min(r, v) : r + v; }

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[0], inH = p.words[1], channels = p.words[2];
  const int inSlices = (channels + 3) / 4;
  const int w = kColumns != 0 ? 1 : inW, h = kRows != 0 ? 1 : inH;
  const int outSlices = kChannels != 0 ? 1 : inSlices;
  if (at.x >= w || at.y >= h || at.z >= outSlices * p.words[3]) return;
  const vec4 first = kMethod == 5 ? vec4(-kMax) : kMethod == 6 ? vec4(kMax) : vec4(0.0);
  vec4 r = first;
  float count;
  if (kChannels != 0) {
    const int base = at.z * inSlices;
    for (int c = 0; c < channels; ++c) r = fold(r, vec4(LOAD(src, at.x, at.y, base + c / 4, inW, inH)[c % 4]));
    r = vec4(r.x, 0.0, 0.0, 0.0);
    count = float(channels);
  } else {
    const int rows = kRows != 0 ? inH : 1, columns = kColumns != 0 ? inW : 1;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x) r = fold(r, LOAD(src, at.x + x, at.y + y, at.z, inW, inH));
    count = float(rows * columns);
  }
  if (kMethod == 0) r *= 1.0 / count;
  STORE(dst, at.x, at.y, at.z, w, h, r);
}
