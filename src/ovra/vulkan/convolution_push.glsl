// Convolution of one group: each invocation computes COLUMNS adjacent output columns of one row for
// one slice of four output channels. Weights are 4 x 4 blocks, [kernel position][output slice][input
// slice][input channel][output channel]; pads read as zero, or
// the input is already framed by them.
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
layout(constant_id = 12) const int kActivation = 0;  // 0 none, 1 ReLU, 2 ReLU6, 3 PReLU by the slopes
layout(constant_id = 13) const int kPadKind = 0;
layout(constant_id = 14) const int kFramed = 0;  // 1: the input is the copy framed by the pads
const int kOffsetLeft = kFramed != 0 ? 0 : kPadLeft, kOffsetTop = kFramed != 0 ? 0 : kPadTop;

INPUT(0, src);
OUTPUT(1, dst);
WEIGHTS(2, weights);
CONSTANTS(3, bias);
CONSTANTS(4, slopes);  // the bias again without PReLU

// {3, w, h, slices, plane} of the input and of the output, the batch count, then the layer's words.
layout(push_constant) uniform Push { int words[21]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[1], inH = p.words[2], inSlices = p.words[3];
  const int outW = p.words[6], outH = p.words[7], outSlices = p.words[8], batches = p.words[10];
  const int x0 = at.x * COLUMNS;
  if (x0 >= outW || at.y >= outH || at.z >= outSlices * batches) return;
  const int batch = at.z / outSlices, slice = at.z % outSlices;
  vec4 sum[COLUMNS];
  const vec4 b = kBias != 0 ? CONST4(bias, slice) : vec4(0.0);
  for (int i = 0; i < COLUMNS; ++i) sum[i] = b;
  for (int is = 0; is < inSlices; ++is) {
    const int s = batch * inSlices + is;
    for (int ky = 0; ky < kH; ++ky) {
      const int y = at.y * kStrideY - kOffsetTop + ky * kDilationY;
      if (y < 0 || y >= inH) continue;
      for (int kx = 0; kx < kW; ++kx) {
        const int block = (((ky * kW + kx) * outSlices + slice) * inSlices + is) * 4;
        const mat4 w = mat4(WEIGHT4(weights, block), WEIGHT4(weights, block + 1), WEIGHT4(weights, block + 2),
                            WEIGHT4(weights, block + 3));
        for (int i = 0; i < COLUMNS; ++i) {
          const int x = (x0 + i) * kStrideX - kOffsetLeft + kx * kDilationX;
          if (x < 0 || x >= inW) continue;
          sum[i] += w * LOAD(src, x, y, s, inW, inH);
        }
      }
    }
  }
  for (int i = 0; i < COLUMNS && x0 + i < outW; ++i) {
    vec4 r = sum[i];
    if (kActivation == 1) r = max(r, vec4(0.0));
    if (kActivation == 2) r = clamp(r, vec4(0.0), vec4(6.0));
    if (kActivation == 3) r = max(r, vec4(0.0)) + min(r, vec4(0.0)) * CONST4(slopes, slice);
    STORE(dst, x0 + i, at.y, at.z, outW, outH, r);
  }
}
