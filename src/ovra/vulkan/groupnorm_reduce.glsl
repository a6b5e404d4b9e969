// The mean (MEANS) or the mean of the squared differences of every group of channels: one work group
// per output slice of four groups of every batch item, its invocations striding over the group's
// slices and plane and meeting in shared memory. A group is a whole number of slices.
#include "storage.glsl"

INPUT(0, src);
OUTPUT(1, stats);

// {w, h, slices, plane} of the input and of the output, the batches, 1 / (elements of a group) as
// bits, the epsilon, the group count.
layout(push_constant) uniform Push { int words[12]; } p;

#include "workgroup_sum.glsl"

void main() {
  const int z = int(gl_GlobalInvocationID.z);
  const int w = p.words[0], h = p.words[1], inSlices = p.words[2], groups = p.words[11];
  const int groupSlices = (groups + 3) / 4, perGroup = inSlices / groups;
  const bool inside = z < groupSlices * p.words[8];
  const int item = z / groupSlices, first = (z % groupSlices) * 4;
  vec4 sum = vec4(0.0);
  for (int k = 0; k < 4 && inside && first + k < groups; ++k) {
    const int base = item * inSlices + (first + k) * perGroup;
    for (int s = 0; s < perGroup; ++s)
      for (int y = int(gl_LocalInvocationID.y); y < h; y += int(gl_WorkGroupSize.y))
        for (int x = int(gl_LocalInvocationID.x); x < w; x += int(gl_WorkGroupSize.x))
          sum[k] += dot(LOAD(src, x, y, base + s, w, h), vec4(1.0));
  }
  const vec4 r = groupSum(sum) * intBitsToFloat(p.words[9]);
  if (inside && gl_LocalInvocationID.x == 0 && gl_LocalInvocationID.y == 0) STORE(stats, 0, 0, z, 1, 1, r);
}
