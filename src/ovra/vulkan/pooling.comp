#version 450
// Maximum (method 0) or average (method 1) over windows that lie inside the input; one invocation per
// output pixel and slice.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kMethod = 0;
layout(constant_id = 4) const int kW = 2;
layout(constant_id = 5) const int kH = 2;
layout(constant_id = 6) const int kStrideX = 2;
layout(constant_id = 7) const int kStrideY = 2;

INPUT(0, src);
OUTPUT(1, dst);

// {3, w, h, slices of all batches, plane} of the input and of the output.
layout(push_constant) uniform Push { int words[10]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[1], inH = p.words[2], outW = p.words[6], outH = p.words[7];
  if (at.x >= outW || at.y >= outH || at.z >= p.words[8]) return;
  vec4 r = kMethod == 0 ? vec4(-3.402823466e38) : vec4(0.0);
  for (int ky = 0; ky < kH; ++ky) {
    for (int kx = 0; kx < kW; ++kx) {
      const vec4 v = LOAD(src, at.x * kStrideX + kx, at.y * kStrideY + ky, at.z, inW, inH);
      r = kMethod == 0 ? max(r, v) : r + v;
    }
  }
  if (kMethod != 0) r *= 1.0 / float(kW * kH);
  STORE(dst, at.x, at.y, at.z, outW, outH, r);
}
