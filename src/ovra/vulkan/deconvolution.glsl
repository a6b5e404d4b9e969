// Transposed convolution with groups, strides, dilations, pads and bias. Every input pixel spreads
// its kernel over the full output, which the pads then cut and the output's enlargements extend (with
// pixels that no tap reaches); each output pixel here gathers the taps that land on it. One invocation
// writes one four-channel slice of a block of four columns by two rows.
// Float weights are [cout][cin / groups][kh][kw], four to a constant element, and a fused ReLU or ReLU6
// follows. With QUANT_TENSOR the tensors and weights are 8-bit and the bias int32: the products of the
// input's and weights' steps from their zero points are summed in wrapping 32-bit integers from the
// bias, and the sum is requantised by the layer's multiplier and shift. The weights are then the 8-bit
// convolution's 4 x 4 blocks (conv_weights.h) over the input channels of a group.
#ifdef QUANT_TENSOR
#include "storage_quant.glsl"
#else
#include "storage.glsl"
#endif

layout(constant_id = 3) const int kW = 3;
layout(constant_id = 4) const int kH = 3;
layout(constant_id = 5) const int kDilationX = 1;
layout(constant_id = 6) const int kDilationY = 1;
layout(constant_id = 7) const int kStrideX = 1;
layout(constant_id = 8) const int kStrideY = 1;
layout(constant_id = 9) const int kPadX = 0;
layout(constant_id = 10) const int kPadY = 0;
layout(constant_id = 11) const int kBias = 1;
layout(constant_id = 12) const int kActivation = 0;

#ifdef QUANT_TENSOR
QINPUT(0, src);
QOUTPUT(1, dst);
QWORDS(2, weights);
QINTS(3, bias);
#define SUM ivec4
#define READ QLOAD
#define WRITE QSTORE
#else
INPUT(0, src);
OUTPUT(1, dst);
WEIGHTS(2, weights);
CONSTANTS(3, bias);
#define SUM vec4
#define READ LOAD
#define WRITE STORE
#endif

// The stated block ({3, w, h, slices, plane} of the input and of the full or cut output, batches,
// then the kernel words), then the output's width, height and channels, the input's channels and
// the group count; 8-bit kernels add the zero points of the input, weights and output, the
// multiplier and the shift.
#ifdef QUANT_TENSOR
layout(push_constant) uniform Push { int words[31]; } p;
#else
layout(push_constant) uniform Push { int words[26]; } p;
#endif

#ifdef QUANT_TENSOR
#include "quant_blocks.glsl"
int weightAt(int o, int i, int tap, int inSlices, int outSlices) {
  return blockWeight(o, i, tap, inSlices, outSlices, p.words[27]);
}
#else
float weightAt(int o, int i, int tap, int inPerGroup, int unused) {
  const int at = (o * inPerGroup + i) * kH * kW + tap;
  return WEIGHT4(weights, at / 4)[at % 4];
}
#endif

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[1], inH = p.words[2], inSlices = p.words[3];
  const int w = p.words[21], h = p.words[22], outC = p.words[23], inC = p.words[24], groups = p.words[25];
  const int outSlices = (outC + 3) / 4;
  if (at.z >= outSlices * p.words[10]) return;
  const int item = at.z / outSlices, slice = at.z % outSlices;
  const int inPerGroup = inC / groups, outPerGroup = outC / groups;
#ifdef QUANT_TENSOR
  const int inZero = p.words[26];
  const int weightStep = (inPerGroup + 3) / 4;
  SUM b = SUM(0);
  if (kBias != 0)
    for (int k = 0; k < 4; ++k) b[k] = QINT(bias, slice * 4 + k);
#else
  const float inZero = 0.0;
  const int weightStep = inPerGroup;
  const SUM b = kBias != 0 ? CONST4(bias, slice) : SUM(0);
#endif
  for (int by = 0; by < 2; ++by) {
    const int y = at.y * 2 + by;
    if (y >= h) break;
    for (int bx = 0; bx < 4; ++bx) {
      const int x = at.x * 4 + bx;
      if (x >= w) break;
      SUM r = b;
      for (int k = 0; k < 4; ++k) {
        const int oc = slice * 4 + k;
        if (oc >= outC) break;
        const int firstIn = (oc / outPerGroup) * inPerGroup;
        for (int ky = 0; ky < kH; ++ky) {
          const int ty = y + kPadY - ky * kDilationY;
          if (ty < 0 || ty % kStrideY != 0 || ty / kStrideY >= inH) continue;
          for (int kx = 0; kx < kW; ++kx) {
            const int tx = x + kPadX - kx * kDilationX;
            if (tx < 0 || tx % kStrideX != 0 || tx / kStrideX >= inW) continue;
            for (int ic = 0; ic < inPerGroup; ++ic) {
              const int c = firstIn + ic;
              const SUM v = READ(src, tx / kStrideX, ty / kStrideY, item * inSlices + c / 4, inW, inH);
              r[k] += (v[c % 4] - inZero) * weightAt(oc, ic, ky * kW + kx, weightStep, outSlices);
            }
          }
        }
      }
#ifdef QUANT_TENSOR
      uvec4 q;
      for (int k = 0; k < 4; ++k) q[k] = requantiseShifted(r[k], p.words[29], p.words[30], p.words[28]);
      WRITE(dst, x, y, at.z, w, h, q);
#else
      if (kActivation == 1) r = max(r, vec4(0.0));
      if (kActivation == 2) r = clamp(r, vec4(0.0), vec4(6.0));
      WRITE(dst, x, y, at.z, w, h, r);
#endif
    }
  }
}
