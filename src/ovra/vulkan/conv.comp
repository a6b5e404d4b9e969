#version 450
// Grouped convolution, with stride, padding, dilation, bias and an optional ReLU. Weights are [cout][cin / groups][kh][kw] floats, four to a
// constant element; one invocation computes one four-channel output slice of one pixel.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

INPUT(0, src);
OUTPUT(1, dst);
WEIGHTS(2, weights);
CONSTANTS(3, bias);

layout(push_constant) uniform Push {
  ivec4 inSize;   // w, h, channels, batches
  ivec4 outSize;  // w, h, channels, slices of all batches
  ivec4 kernel;   // kw, kh, stride x, stride y
  ivec4 pad;      // pad x, pad y, dilation x, dilation y
  ivec4 group;    // in channels per group, out channels per group, ReLU, -
} p;

float weightAt(int i) { return WEIGHT4(weights, i / 4)[i % 4]; }

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(at, p.outSize.xyw))) return;
  const int outSlices = (p.outSize.z + 3) / 4;
  const int inSlices = (p.inSize.z + 3) / 4;
  const int batch = at.z / outSlices;
  const int slice = at.z % outSlices;
  const vec4 b = CONST4(bias, slice);
  vec4 r = vec4(0.0);
  for (int k = 0; k < 4; ++k) {
    const int oc = slice * 4 + k;
    if (oc >= p.outSize.z) break;
    const int firstIn = (oc / p.group.y) * p.group.x;
    float sum = b[k];
    for (int ic = 0; ic < p.group.x; ++ic) {
      const int c = firstIn + ic;
      const int s = batch * inSlices + c / 4;
      for (int ky = 0; ky < p.kernel.y; ++ky) {
        const int y = at.y * p.kernel.w - p.pad.y + ky * p.pad.w;
        if (y < 0 || y >= p.inSize.y) continue;
        for (int kx = 0; kx < p.kernel.x; ++kx) {
          const int x = at.x * p.kernel.z - p.pad.x + kx * p.pad.z;
          if (x < 0 || x >= p.inSize.x) continue;
          const float v = LOAD(src, x, y, s, p.inSize.x, p.inSize.y)[c % 4];
          sum += v * weightAt(((oc * p.group.x + ic) * p.kernel.y + ky) * p.kernel.x + kx);
        }
      }
    }
    r[k] = p.group.z != 0 ? max(sum, 0.0) : sum;
  }
  STORE(dst, at.x, at.y, at.z, p.outSize.x, p.outSize.y, r);
}
