// Converts a tensor into a staging buffer in the caller's element type and layout: batch items of
// align4(c) rows of planes, rows padded to four elements, which the host then copies out densely.
// Each invocation writes four consecutive elements of four channel rows. An 8-bit tensor
// (QUANT_TENSOR) gives its bytes as the caller's values.
#extension GL_GOOGLE_include_directive : require
#ifdef QUANT_TENSOR
#include "storage_quant.glsl"
#undef INPUT
#define INPUT QINPUT
#undef LOAD
#define LOAD(n, X_, Y_, S_, W_, H_) vec4(QLOAD(n, X_, Y_, S_, W_, H_))
#else
#include "storage.glsl"
#endif

INPUT(0, src);
layout(binding = 1, std430) writeonly buffer StageBlock { uint stage[]; };

layout(push_constant) uniform Push {
  uint rowPitch, plane, w, h, d, c, type, callerLayout, slices;
} p;

#define CALLER_WRITE 1
#include "caller_elements.glsl"

void main() {
  const uvec3 at = gl_GlobalInvocationID;
  if ((at.x & 3u) != 0u || at.x >= p.w || at.y >= p.h || at.z >= p.slices) return;
  // A volume keeps the depth slices of each channel slice together; the caller's item holds c x d
  // planes, channel by channel.
  const uint itemSlices = (p.c + 3u) / 4u;
  const uint batch = at.z / (itemSlices * p.d), depth = at.z % p.d;
  for (uint k = 0u; k < 4u; ++k) {
    const uint row = ((at.z / p.d) % itemSlices) * 4u + k;
    if (row >= p.c) break;
    vec4 v = vec4(0.0);
    for (uint i = 0u; i < 4u; ++i) {
      const uint x = at.x + i;
      if (x >= p.w) continue;
      // The element that the dense caller buffer holds at this place.
      uint ch = row, yy = at.y, xx = x;
      if (p.callerLayout == 4u) {
        const uint j = (row * p.h + at.y) * p.w + x;
        ch = j % p.c;
        xx = (j / p.c) % p.w;
        yy = j / (p.c * p.w);
      }
      const int s = int((batch * itemSlices + ch / 4u) * p.d + depth);
      v[i] = LOAD(src, int(xx), int(yy), s, int(p.w), int(p.h))[ch % 4u];
    }
    const uint first = ((batch * ((p.c * p.d + 3u) & ~3u) + row * p.d + depth) * p.h + at.y) * p.rowPitch + at.x;
    storeCallerElements(p.type, first, v);
  }
}
