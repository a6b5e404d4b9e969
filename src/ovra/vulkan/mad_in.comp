#version 450
// Instance normalisation modulated by two more inputs: (x - mean) / sqrt(variance + epsilon), times
// the scale and plus the shift of the channel when the layer has them (affine mode 4), then times the
// element of `scale` plus the element of `shift` at the same position, then the fused activation (1 ReLU,
// 2 ReLU6, 3 PReLU with the slopes of the last binding).
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kActivation = 0;
layout(constant_id = 4) const int kAffine = 0;

INPUT(0, src);
INPUT(1, scale);
INPUT(2, shift);
INPUT(3, means);
INPUT(4, variances);
CONSTANTS(5, gammas);
CONSTANTS(6, betas);
OUTPUT(7, dst);
CONSTANTS(8, slopes);

// {w, h, slices, plane} of the input and of the output, the batches, 1 / plane as bits, the epsilon.
layout(push_constant) uniform Push { int words[11]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[4], h = p.words[5], itemSlices = p.words[6];
  if (at.x >= w || at.y >= h || at.z >= itemSlices * p.words[8]) return;
  const int slice = at.z % itemSlices;
  const vec4 mean = LOAD(means, 0, 0, at.z, 1, 1), variance = LOAD(variances, 0, 0, at.z, 1, 1);
  vec4 a = vec4(1.0) / sqrt(variance + intBitsToFloat(p.words[10]));
  vec4 b = vec4(0.0);
  if (kAffine == 4) {
    a *= CONST4(gammas, slice);
    b = CONST4(betas, slice);
  }
  const vec4 v = fma(a, LOAD(src, at.x, at.y, at.z, w, h), fma(-a, mean, b));
  vec4 r = fma(v, LOAD(scale, at.x, at.y, at.z, w, h), LOAD(shift, at.x, at.y, at.z, w, h));
  if (kActivation == 1) r = max(r, vec4(0.0));
  if (kActivation == 2) r = clamp(r, vec4(0.0), vec4(6.0));
  if (kActivation == 3) r = max(r, vec4(0.0)) + min(r, vec4(0.0)) * CONST4(slopes, slice);
  STORE(dst, at.x, at.y, at.z, w, h, r);
}
