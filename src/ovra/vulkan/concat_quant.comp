#version 450
// Copies one 8-bit input into its channels of the output, starting at channel `off` of the output's
// batch blocks, each byte requantised from the input's scale and zero point to the output's; each
// invocation rewrites one output slice, keeping the lanes that belong to other inputs.
#extension GL_GOOGLE_include_directive : require
#include "storage_quant.glsl"

layout(constant_id = 3) const int kAxis = 1;

QINPUT(0, src);
QINOUT(2, dst);  // binding 1 names the output too, for reading; this kernel reads it here

// {I.w, I.h, I.d, slices(I.c + off mod 4), plane, T.w, T.h, T.d, slices(T.c), plane, the input's first
// slice, off, I.zero point, T.zero point, I.scale, T.scale}, then I.c.
layout(push_constant) uniform Push {
  int words[12];
  int inZero, outZero;
  float inScale, outScale;
  int channels;
} p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[5], h = p.words[6], off = p.words[11];
  if (at.x >= w || at.y >= h || at.z >= p.words[3]) return;
  const int slice = off / 4 + at.z;
  const bool same = p.inZero == p.outZero && p.inScale == p.outScale;
  uvec4 v = uvec4(QLOAD_RW(dst, at.x, at.y, slice, w, h));
  for (int k = 0; k < 4; ++k) {
    const int c = slice * 4 + k - off;
    if (c < 0 || c >= p.channels) continue;
    const int q = QLOAD(src, at.x, at.y, p.words[10] + c / 4, w, h)[c % 4];
    v[k] = same ? uint(q) : requantise(float(q - p.inZero) * p.inScale, p.outScale, p.outZero);
  }
  QSTORE(dst, at.x, at.y, slice, w, h, v);
}
