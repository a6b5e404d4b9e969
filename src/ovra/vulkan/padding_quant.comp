#version 450
// The padded copy of an 8-bit convolution's input: the input at (pad left, pad top), every other
// place the pad byte (kind 0) or the input folded back by the border mode of pad_fold.glsl. One
// invocation per padded pixel of every input slice of every batch item.
#extension GL_GOOGLE_include_directive : require
#include "storage_quant.glsl"
#include "pad_fold.glsl"

QINPUT(0, src);
QOUTPUT(1, dst);

layout(push_constant) uniform Push {
  int w, h, slices, plane, pw, ph, paddedSlices, paddedPlane, n, padLeft, padTop, kind, padByte;
} p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  if (at.x >= p.pw || at.y >= p.ph || at.z >= p.slices * p.n) return;
  const int x = at.x - p.padLeft, y = at.y - p.padTop;
  const bool inside = x >= 0 && x < p.w && y >= 0 && y < p.h;
  ivec4 v = ivec4(p.padByte);
  if (inside) {
    v = QLOAD(src, x, y, at.z, p.w, p.h);
  } else if (p.kind != 0) {
    v = QLOAD(src, fold(x, p.w, p.kind), fold(y, p.h, p.kind), at.z, p.w, p.h);
  }
  QSTORE(dst, at.x, at.y, at.z, p.pw, p.ph, v);
}
