#version 450
// RGBToNV21: the luma of every pixel in channel 0 and, in the first ceil(h / 2) rows of channel 1, the
// chroma pairs (V U, or U V when the output's layout is NV12) of each 2 x 2 block, taken from its
// bottom-right pixel (the last column or row for a block cut by an odd width or height). The rest of
// channel 1 is zero.
#extension GL_GOOGLE_include_directive : require
#include "colour.glsl"

SOURCE(0, src);
TARGET(1, dst);

// {T.w, T.h, slices(T.c), channel order B, G, R, U before V}, then I's w and h, and the output's
// slices of all batches.
layout(push_constant) uniform Push { int words[8]; } p;

vec3 yuvAt(int x, int y, int item) {
  const vec4 c = FETCH(src, x, y, item, p.words[5], p.words[6]);
  return rgbToYuv(p.words[3] != 0 ? c.bgr : c.rgb);
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[0], h = p.words[1];
  if (2 * at.x >= w || 2 * at.y >= h || at.z >= p.words[7]) return;
  const int item = at.z / p.words[2];
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const int x = 2 * at.x + dx, y = 2 * at.y + dy;
      if (x >= w || y >= h) continue;
      float pair = 0.0;
      if (y < (h + 1) / 2) {
        const vec3 c = yuvAt(min(x | 1, w - 1), min(2 * y + 1, h - 1), item);
        pair = ((x & 1) == 0) == (p.words[4] != 0) ? c.y : c.z;
      }
      PUT(dst, x, y, at.z, w, h, vec4(yuvAt(x, y, item).x, pair, 0.0, 0.0));
    }
}
