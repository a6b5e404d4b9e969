#version 450
// Depthwise convolution, one channel per group: each invocation computes one pixel of one slice.
// Weights are [kernel position][channel], channels padded to whole slices; pads read as zero, or
// the input is already framed by them.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kW = 1;
layout(constant_id = 4) const int kH = 1;
layout(constant_id = 5) const int kDilationX = 1;
layout(constant_id = 6) const int kDilationY = 1;
layout(constant_id = 7) const int kStrideX = 1;
layout(constant_id = 8) const int kStrideY = 1;
layout(constant_id = 9) const int kPadLeft = 0;
layout(constant_id = 10) const int kPadTop = 0;
layout(constant_id = 11) const int kBias = 0;
layout(constant_id = 12) const int kGroupSlices = 1;
layout(constant_id = 13) const int kActivation = 0;  // 0 none, 1 ReLU, 2 ReLU6
layout(constant_id = 14) const int kFramed = 0;  // 1: the input is the copy framed by the pads
const int kOffsetLeft = kFramed != 0 ? 0 : kPadLeft, kOffsetTop = kFramed != 0 ? 0 : kPadTop;

INPUT(0, src);
OUTPUT(1, dst);
WEIGHTS(2, weights);
CONSTANTS(3, bias);

// {3, w, h, slices, plane} of the input and of the output, then the batch count.
layout(push_constant) uniform Push { int words[11]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[1], inH = p.words[2], inSlices = p.words[3];
  const int outW = p.words[6], outH = p.words[7], outSlices = p.words[8], batches = p.words[10];
  if (at.x >= outW || at.y >= outH || at.z >= outSlices * batches) return;
  const int batch = at.z / outSlices, slice = at.z % outSlices;
  const int s = batch * inSlices + slice;
  vec4 r = kBias != 0 ? CONST4(bias, slice) : vec4(0.0);
  for (int ky = 0; ky < kH; ++ky) {
    const int y = at.y * kStrideY - kOffsetTop + ky * kDilationY;
    if (y < 0 || y >= inH) continue;
    for (int kx = 0; kx < kW; ++kx) {
      const int x = at.x * kStrideX - kOffsetLeft + kx * kDilationX;
      if (x < 0 || x >= inW) continue;
      r += WEIGHT4(weights, (ky * kW + kx) * kGroupSlices + slice) * LOAD(src, x, y, s, inW, inH);
    }
  }
  if (kActivation == 1) r = max(r, vec4(0.0));
  if (kActivation == 2) r = clamp(r, vec4(0.0), vec4(6.0));
  STORE(dst, at.x, at.y, at.z, outW, outH, r);
}
