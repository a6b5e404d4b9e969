// 8-bit maximum (method 0) or average (method 1) over windows that lie inside the input, or over the
// whole input (GLOBAL_WINDOW); one invocation per output pixel and slice. The maximum of the bytes is
// the maximum of their values; either result is requantised to the output's scale and zero point.
#extension GL_GOOGLE_include_directive : require
#include "storage_quant.glsl"

layout(constant_id = 3) const int kMethod = 0;
#ifndef GLOBAL_WINDOW
layout(constant_id = 4) const int kW = 2;
layout(constant_id = 5) const int kH = 2;
layout(constant_id = 6) const int kStrideX = 2;
layout(constant_id = 7) const int kStrideY = 2;
#endif

QINPUT(0, src);
QOUTPUT(1, dst);

// {3, w, h, slices of all batches, plane} of the input and of the output, then I.zero point,
// T.zero point, I.scale and T.scale.
layout(push_constant) uniform Push {
  int words[10];
  int inZero, outZero;
  float inScale, outScale;
} p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[1], inH = p.words[2], outW = p.words[6], outH = p.words[7];
  if (at.x >= outW || at.y >= outH || at.z >= p.words[8]) return;
#ifdef GLOBAL_WINDOW
  const int kw = inW, kh = inH, x0 = 0, y0 = 0;
#else
  const int kw = kW, kh = kH, x0 = at.x * kStrideX, y0 = at.y * kStrideY;
#endif
  ivec4 r = ivec4(0);
  for (int ky = 0; ky < kh; ++ky) {
    for (int kx = 0; kx < kw; ++kx) {
      const ivec4 v = QLOAD(src, x0 + kx, y0 + ky, at.z, inW, inH);
      r = kMethod == 0 ? max(r, v) : r + v;
    }
  }
  const vec4 real = kMethod == 0 ? vec4(r - p.inZero) * p.inScale
                                 : vec4(r - kw * kh * p.inZero) * (p.inScale / float(kw * kh));
  uvec4 q;
  for (int k = 0; k < 4; ++k) q[k] = requantise(real[k], p.outScale, p.outZero);
  QSTORE(dst, at.x, at.y, at.z, outW, outH, q);
}
