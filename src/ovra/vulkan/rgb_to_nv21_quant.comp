#version 450
// An RGB (or BGR) tensor of bytes into two channels of bytes: the luma of every pixel, and in the first
// ceil(h / 2) rows of the second channel the chroma pairs, V first (U first when the output is laid
// out as NV12). A pair is the chroma of the lower right pixel of its 2 x 2 block (of the last column
// or row for a block cut by an odd width or height). Each invocation writes a 2 x 2 block of the
// output; the second channel's other rows hold zeros. Both tensors are one slice per batch item.
#extension GL_GOOGLE_include_directive : require
#include "storage_quant.glsl"
#include "yuv_q16.glsl"

QINPUT(0, src);
QOUTPUT(1, dst);

// The output's w, h and slices, the channel order (1: BGR), whether the output is NV12 (U first), then the
// batch count.
layout(push_constant) uniform Push { int w, h, slices, bgr, nv12, n; } p;

ivec3 rgbAt(int x, int y, int item) {
  const ivec4 c = QLOAD(src, x, y, item, p.w, p.h);
  return p.bgr == 1 ? c.bgr : c.rgb;
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  if (2 * at.x >= p.w || 2 * at.y >= p.h || at.z >= p.slices * p.n) return;
  const int item = at.z / p.slices;
  for (int dy = 0; dy < 2 && 2 * at.y + dy < p.h; ++dy)
    for (int dx = 0; dx < 2 && 2 * at.x + dx < p.w; ++dx) {
      const int x = 2 * at.x + dx, y = 2 * at.y + dy;
      uvec4 bytes = uvec4(uint(rgbToYuv(rgbAt(x, y, item)).x), 0u, 0u, 0u);
      if (y < (p.h + 1) / 2) {
        const ivec3 yuv = rgbToYuv(rgbAt(min(x - x % 2 + 1, p.w - 1), min(2 * y + 1, p.h - 1), item));
        bytes.y = uint((x % 2 == 0) == (p.nv12 == 1) ? yuv.y : yuv.z);
      }
      QSTORE(dst, x, y, at.z, p.w, p.h, bytes);
    }
}
