#version 450
// RGBToI420: the luma of every pixel in channel 0; in channel 1 the chroma rows at the luma's row
// pitch, U of block row k in row k and V in row h / 2 + k, ceil(w / 2) samples each, taken from each
// 2 x 2 block's bottom-right pixel (the last column for a block cut by an odd width). The rest of
// channel 1 is zero.
#extension GL_GOOGLE_include_directive : require
#include "colour.glsl"

SOURCE(0, src);
TARGET(1, dst);

// {T.w, T.h, slices(T.c), channel order B, G, R}, then I's w and h, and the output's slices of all
// batches.
layout(push_constant) uniform Push { int words[7]; } p;

vec3 yuvAt(int x, int y, int item) {
  const vec4 c = FETCH(src, x, y, item, p.words[4], p.words[5]);
  return rgbToYuv(p.words[3] != 0 ? c.bgr : c.rgb);
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[0], h = p.words[1];
  if (2 * at.x >= w || 2 * at.y >= h || at.z >= p.words[6]) return;
  const int item = at.z / p.words[2];
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const int x = 2 * at.x + dx, y = 2 * at.y + dy;
      if (x >= w || y >= h) continue;
      float chroma = 0.0;
      if (x < (w + 1) / 2) {
        const int block = y < h / 2 ? y : y - h / 2;
        const vec3 c = yuvAt(min(2 * x + 1, w - 1), 2 * block + 1, item);
        chroma = y < h / 2 ? c.y : c.z;
      }
      PUT(dst, x, y, at.z, w, h, vec4(yuvAt(x, y, item).x, chroma, 0.0, 0.0));
    }
}
