#version 450
// Inner product: each invocation computes one slice of four outputs of one batch item from the whole
// input. Weights are 4 x 4 blocks, [input position][output slice][input slice][input channel][output].
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kInW = 1;
layout(constant_id = 4) const int kInH = 1;
layout(constant_id = 9) const int kBias = 0;

INPUT(0, src);
OUTPUT(1, dst);
CONSTANTS(2, weights);
CONSTANTS(3, bias);

// {3, w, h, slices, plane} of the input and of the output, then the batch count.
layout(push_constant) uniform Push { int words[11]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inSlices = p.words[3], outSlices = p.words[8];
  if (at.x >= p.words[6] || at.y >= p.words[7] || at.z >= outSlices * p.words[10]) return;
  const int batch = at.z / outSlices, slice = at.z % outSlices;
  vec4 sum = kBias != 0 ? CONST4(bias, slice) : vec4(0.0);
  for (int y = 0; y < kInH; ++y) {
    for (int x = 0; x < kInW; ++x) {
      for (int is = 0; is < inSlices; ++is) {
        const int block = (((y * kInW + x) * outSlices + slice) * inSlices + is) * 4;
        const mat4 w = mat4(CONST4(weights, block), CONST4(weights, block + 1), CONST4(weights, block + 2),
                            CONST4(weights, block + 3));
        sum += w * LOAD(src, x, y, batch * inSlices + is, kInW, kInH);
      }
    }
  }
  STORE(dst, at.x, at.y, at.z, p.words[6], p.words[7], sum);
}
