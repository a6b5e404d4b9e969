#version 450
// Group normalisation from the group statistics: (x - mean) / sqrt(variance + epsilon), times the
// scale and plus the shift of the channel when the layer has them (affine mode 4), then the fused
// activation (1 ReLU, 2 ReLU6).
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kActivation = 0;
layout(constant_id = 4) const int kAffine = 0;

INPUT(0, src);
INPUT(1, means);
INPUT(2, variances);
CONSTANTS(3, scales);
CONSTANTS(4, shifts);
OUTPUT(5, dst);

// As groupnorm_reduce.glsl.
layout(push_constant) uniform Push { int words[12]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[4], h = p.words[5], itemSlices = p.words[6], groups = p.words[11];
  if (at.x >= w || at.y >= h || at.z >= itemSlices * p.words[8]) return;
  const int item = at.z / itemSlices, slice = at.z % itemSlices, group = slice / (itemSlices / groups);
  const int stat = item * ((groups + 3) / 4) + group / 4;
  const float mean = LOAD(means, 0, 0, stat, 1, 1)[group % 4];
  const float variance = LOAD(variances, 0, 0, stat, 1, 1)[group % 4];
  vec4 a = vec4(1.0 / sqrt(variance + intBitsToFloat(p.words[10])));
  vec4 shift = vec4(0.0);
  if (kAffine == 4) {
    a *= CONST4(scales, slice);
    shift = CONST4(shifts, slice);
  }
  vec4 r = fma(a, LOAD(src, at.x, at.y, at.z, w, h), fma(-a, vec4(mean), shift));
  if (kActivation == 1) r = max(r, vec4(0.0));
  if (kActivation == 2) r = clamp(r, vec4(0.0), vec4(6.0));
  STORE(dst, at.x, at.y, at.z, w, h, r);
}
