// I420ToRGB: a planar frame in a tensor of two channels: luma in channel 0; in channel 1 the U plane
// of ceil(h / 2) x ceil(w / 2) samples, rows ceil(w / 2) apart, and the V plane after it. Each chroma
// sample serves a 2 x 2 block (cut by an odd width or height). The programs "I420_to_rgb" and "I420_to_rgb_quant" include this.
#include "colour.glsl"

layout(constant_id = 3) const int kBgr = 0;

SOURCE(0, src);
TARGET(1, dst);

// {T.w, T.h, slices(T.c)}, then I's w and h, and the output's slices of all batches.
layout(push_constant) uniform Push { int words[6]; } p;

// Sample i of channel 1.
float chroma(int i, int item) {
  const int inW = p.words[3], inH = p.words[4];
  return FETCH(src, i % inW, i / inW, item, inW, inH).y;
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[0], h = p.words[1], inW = p.words[3], inH = p.words[4];
  if (2 * at.x >= w || 2 * at.y >= h || at.z >= p.words[5]) return;
  const int item = at.z / p.words[2];
  const int cw = (inW + 1) / 2, ch = (inH + 1) / 2, i = at.y * cw + at.x;
  const float u = chroma(i, item), v = chroma(cw * ch + i, item);
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const int x = 2 * at.x + dx, y = 2 * at.y + dy;
      if (x >= w || y >= h) continue;
      const float luma = FETCH(src, x, y, item, inW, inH).x;
      PUT(dst, x, y, at.z, w, h, planes(yuvToRgb(luma, u, v), kBgr != 0));
    }
}
