// Converts a caller's buffer, copied as it is into a staging buffer (batch items slices(c) x 4 planes
// apart), into a tensor: planar channels or channels last, any caller element type. An 8-bit tensor
// (QUANT_TENSOR) takes the caller's values as its bytes, rounded and clamped to 0..255.
#extension GL_GOOGLE_include_directive : require
#ifdef QUANT_TENSOR
#include "storage_quant.glsl"
#undef OUTPUT
#define OUTPUT QOUTPUT
#undef STORE
#define STORE(n, X_, Y_, S_, W_, H_, V_) QSTORE(n, X_, Y_, S_, W_, H_, clamp(roundEven(V_), 0.0, 255.0))
#else
#include "storage.glsl"
#endif

layout(binding = 0, std430) readonly buffer StageBlock { uint stage[]; };
OUTPUT(3, dst);

layout(push_constant) uniform Push {
  uint rowPitch, plane, w, h, c, n, slices, type, callerLayout, d, itemElements;
} p;

#define CALLER_READ 1
#include "caller_elements.glsl"

void main() {
  const uvec3 at = gl_GlobalInvocationID;
  if (at.x >= p.w || at.y >= p.h || at.z >= p.slices * p.d) return;
  // A volume keeps the depth slices of each channel slice together; the caller's item holds c x d
  // planes, channel by channel, and lies itemElements after the one before.
  const uint itemSlices = (p.c + 3u) / 4u;
  const uint item = (at.z / (itemSlices * p.d)) * p.itemElements;
  const uint slice = (at.z / p.d) % itemSlices, depth = at.z % p.d;
  vec4 v = vec4(0.0);
  for (uint k = 0u; k < 4u; ++k) {
    const uint ch = slice * 4u + k;
    if (ch >= p.c) break;
    const uint i = p.callerLayout == 4u ? (at.y * p.w + at.x) * p.c + ch
                                        : ((ch * p.d + depth) * p.h + at.y) * p.rowPitch + at.x;
    v[k] = callerElement(p.type, item + i);
  }
  STORE(dst, int(at.x), int(at.y), int(at.z), int(p.w), int(p.h), v);
}
