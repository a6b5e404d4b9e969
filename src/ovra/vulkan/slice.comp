#version 450
// One output of a slice along the channels, the rows or the columns, for one batch item: output
// element (c, y, x) is the input's at the output's offset along the axis.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

INPUT(0, src);
OUTPUT(1, dst);

// {input w, h, slices, the output's extent along the axis, the channel offset of the batch item's
// block, the output's first slice}, then the axis (1 channels, 2 rows, 3 columns), the offset along
// it, the output's width, height and channels, and the batch item.
layout(push_constant) uniform Push { int words[12]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[0], inH = p.words[1], inSlices = p.words[2];
  const int axis = p.words[6], offset = p.words[7], w = p.words[8], h = p.words[9], channels = p.words[10];
  if (at.x >= w || at.y >= h || at.z >= (channels + 3) / 4) return;
  const int x = axis == 3 ? at.x + offset : at.x, y = axis == 2 ? at.y + offset : at.y;
  vec4 r = vec4(0.0);
  for (int k = 0; k < 4 && at.z * 4 + k < channels; ++k) {
    const int c = at.z * 4 + k + (axis == 1 ? offset : 0);
    r[k] = LOAD(src, x, y, p.words[11] * inSlices + c / 4, inW, inH)[c % 4];
  }
  STORE(dst, at.x, at.y, p.words[5] + at.z, w, h, r);
}
