#version 450
// NV21ToRGB: a semi-planar frame, luma then rows of chroma pairs (V U, or U V when kUvOrder), in one
// tensor: of one channel 3/2 as high as the image (chroma rows below the luma), or of two channels
// (chroma rows at the top of channel 1). Each chroma pair serves a 2 x 2 block.
#extension GL_GOOGLE_include_directive : require
#include "colour.glsl"

layout(constant_id = 3) const int kUvOrder = 0;
layout(constant_id = 4) const int kBgr = 0;

SOURCE(0, src);
TARGET(1, dst);

// {T.w, T.h, slices(T.c)}, then I's w, h and c, and the output's slices of all batches.
layout(push_constant) uniform Push { int words[7]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[0], h = p.words[1], inW = p.words[3], inH = p.words[4];
  if (2 * at.x >= w || 2 * at.y >= h || at.z >= p.words[6]) return;
  const int item = at.z / p.words[2];
  const bool oneChannel = p.words[5] == 1;
  const int row = oneChannel ? h + at.y : at.y, part = oneChannel ? 0 : 1;
  const float first = FETCH(src, 2 * at.x, row, item, inW, inH)[part];
  const float second = FETCH(src, min(2 * at.x + 1, inW - 1), row, item, inW, inH)[part];
  const float u = kUvOrder != 0 ? first : second, v = kUvOrder != 0 ? second : first;
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const int x = 2 * at.x + dx, y = 2 * at.y + dy;
      if (x >= w || y >= h) continue;
      const float luma = FETCH(src, x, y, item, inW, inH).x;
      PUT(dst, x, y, at.z, w, h, planes(yuvToRgb(luma, u, v), kBgr != 0));
    }
}
