// Transposed convolution with groups, strides, dilations, pads, bias and a fused ReLU or ReLU6. Every
// input pixel spreads its kernel over the full output, which the pads then cut; each output pixel here
// gathers the taps that land on it. One invocation writes one four-channel slice of a block of four
// columns by two rows. Weights are [cout][cin / groups][kh][kw] floats, four to a constant element.
#include "storage.glsl"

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

INPUT(0, src);
OUTPUT(1, dst);
CONSTANTS(2, weights);
CONSTANTS(3, bias);

// The stated block ({3, w, h, slices, plane} of the input and of the full or cut output, batches,
// then the kernel words), then the output's width, height and channels, the input's channels and
// the group count.
layout(push_constant) uniform Push { int words[26]; } p;

float weightAt(int i) { return CONST4(weights, i / 4)[i % 4]; }

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[1], inH = p.words[2], inSlices = p.words[3];
  const int w = p.words[21], h = p.words[22], outC = p.words[23], inC = p.words[24], groups = p.words[25];
  const int outSlices = (outC + 3) / 4;
  if (at.z >= outSlices * p.words[10]) return;
  const int item = at.z / outSlices, slice = at.z % outSlices;
  const int inPerGroup = inC / groups, outPerGroup = outC / groups;
  const vec4 b = kBias != 0 ? CONST4(bias, slice) : vec4(0.0);
  for (int by = 0; by < 2; ++by) {
    const int y = at.y * 2 + by;
    if (y >= h) break;
    for (int bx = 0; bx < 4; ++bx) {
      const int x = at.x * 4 + bx;
      if (x >= w) break;
      vec4 r = b;
      for (int k = 0; k < 4; ++k) {
        const int oc = slice * 4 + k;
        if (oc >= outC) break;
        const int firstIn = (oc / outPerGroup) * inPerGroup;
        float sum = r[k];
        for (int ky = 0; ky < kH; ++ky) {
          const int ty = y + kPadY - ky * kDilationY;
          if (ty < 0 || ty % kStrideY != 0 || ty / kStrideY >= inH) continue;
          for (int kx = 0; kx < kW; ++kx) {
            const int tx = x + kPadX - kx * kDilationX;
            if (tx < 0 || tx % kStrideX != 0 || tx / kStrideX >= inW) continue;
            for (int ic = 0; ic < inPerGroup; ++ic) {
              const int c = firstIn + ic;
              const float v = LOAD(src, tx / kStrideX, ty / kStrideY, item * inSlices + c / 4, inW, inH)[c % 4];
              sum += v * weightAt(((oc * inPerGroup + ic) * kH + ky) * kW + kx);
            }
          }
        }
        r[k] = sum;
      }
      if (kActivation == 1) r = max(r, vec4(0.0));
      if (kActivation == 2) r = clamp(r, vec4(0.0), vec4(6.0));
      STORE(dst, x, y, at.z, w, h, r);
    }
  }
}
