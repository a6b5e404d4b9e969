#version 450
// A 4:2:0 semi-planar frame of bytes into an RGB tensor of bytes, or BGR. The frame has two channels,
// the luma and, in its first half of the rows, the chroma pairs, or one channel of the luma rows
// followed by the rows of chroma pairs; a pair holds V first, or U first in NV12. Each invocation
// converts a 2 x 2 pixel block, which shares one chroma pair; a block cut by the frame's last column
// takes both chroma bytes from that column. Both tensors are one slice per batch item.
#extension GL_GOOGLE_include_directive : require
#include "storage_quant.glsl"
#include "yuv_q16.glsl"

layout(constant_id = 3) const int kNv12 = 0;
layout(constant_id = 4) const int kBgr = 0;

QINPUT(0, src);
QOUTPUT(1, dst);

// The output's w, h and slices, then the frame's width, height and channels and the batch count.
layout(push_constant) uniform Push { int w, h, slices, frameW, frameH, frameC, n; } p;

ivec4 frameTexel(int x, int y, int item) { return QLOAD(src, x, y, item, p.frameW, p.frameH); }

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  if (2 * at.x >= p.w || 2 * at.y >= p.h || at.z >= p.slices * p.n) return;
  const int item = at.z / p.slices;
  const int pairRow = p.frameC == 2 ? at.y : p.h + at.y, lane = p.frameC == 2 ? 1 : 0;
  const int first = frameTexel(2 * at.x, pairRow, item)[lane], second = frameTexel(min(2 * at.x + 1, p.frameW - 1), pairRow, item)[lane];
  const int u = kNv12 != 0 ? first : second, v = kNv12 != 0 ? second : first;
  for (int dy = 0; dy < 2 && 2 * at.y + dy < p.h; ++dy)
    for (int dx = 0; dx < 2 && 2 * at.x + dx < p.w; ++dx) {
      const ivec3 rgb = yuvToRgb(frameTexel(2 * at.x + dx, 2 * at.y + dy, item).x, u, v);
      QSTORE(dst, 2 * at.x + dx, 2 * at.y + dy, at.z, p.w, p.h, uvec4(kBgr != 0 ? rgb.bgr : rgb, 0));
    }
}
