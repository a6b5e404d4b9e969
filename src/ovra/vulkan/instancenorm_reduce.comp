#version 450
// The mean and the variance of every plane of four channels: one work group per output slice of every
// batch item, its invocations striding over the plane and meeting in shared memory, first for the
// mean and then for the squared differences from it.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

INPUT(0, src);
OUTPUT(1, means);
OUTPUT(2, variances);

// {w, h, slices, plane} of the input and of the output, the batches, 1 / plane as bits, the epsilon.
layout(push_constant) uniform Push { int words[11]; } p;

#include "workgroup_sum.glsl"

void main() {
  const int z = int(gl_WorkGroupID.z * gl_WorkGroupSize.z + gl_LocalInvocationID.z);
  const int w = p.words[0], h = p.words[1];
  // Every invocation of a group takes part in its barriers; those past the slices add nothing.
  const bool inside = z < p.words[6] * p.words[8];
  const float perPixel = intBitsToFloat(p.words[9]);
  vec4 sum = vec4(0.0);
  if (inside) {
    for (int y = int(gl_LocalInvocationID.y); y < h; y += int(gl_WorkGroupSize.y))
      for (int x = int(gl_LocalInvocationID.x); x < w; x += int(gl_WorkGroupSize.x)) sum += LOAD(src, x, y, z, w, h);
  }
  const vec4 mean = groupSum(sum) * perPixel;
  vec4 squares = vec4(0.0);
  if (inside) {
    for (int y = int(gl_LocalInvocationID.y); y < h; y += int(gl_WorkGroupSize.y))
      for (int x = int(gl_LocalInvocationID.x); x < w; x += int(gl_WorkGroupSize.x)) {
        const vec4 d = LOAD(src, x, y, z, w, h) - mean;
        squares = fma(d, d, squares);
      }
  }
  const vec4 variance = groupSum(squares) * perPixel;
  if (inside && gl_LocalInvocationID.x == 0 && gl_LocalInvocationID.y == 0) {
    STORE(means, 0, 0, z, 1, 1, mean);
    STORE(variances, 0, 0, z, 1, 1, variance);
  }
}
