#version 450
// Direct 3-D convolution: one output position of one slice of four channels of one batch item per
// invocation, over dense weights [output][input of the group][kd][kh][kw], in groups, with bias and
// the fused activation (1 ReLU, 2 ReLU6, 3 PReLU by the slopes). The input is the padded copy, or
// the input itself with its pads filled here. A volume keeps the depth slices of each channel slice
// together.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

INPUT(0, src);
OUTPUT(1, dst);
CONSTANTS(2, weights);
CONSTANTS(3, bias);
CONSTANTS(4, slopes);

// {3, IW, IH, ID, input slices, IW x IH, 3, T.w, T.h, T.d, output slices, T.w x T.h, n, kernel w, h,
// d, dilation w, h, d, stride w, h, d, pad left, top, front, bias flag, activation}, then the pad mode
// (4: the input is the padded copy), the bits of the pad value, the channels of the input and the
// output, and the group count.
layout(push_constant) uniform Push { int words[32]; } p;

float constant4(int i) { return CONST4(weights, i / 4)[i % 4]; }

int fold(int i, int n, int mode) {
  if (mode == 1) return clamp(i, 0, n - 1);
  const int period = mode == 2 ? 2 * n - 2 : 2 * n;
  if (period <= 0) return 0;
  const int m = ((i % period) + period) % period;
  return m < n ? m : (mode == 2 ? period - m : period - 1 - m);
}

// Input channel c at (x, y, z) of the padded frame of batch item `item`.
float tap(int item, int c, int x, int y, int z) {
  const int w = p.words[1], h = p.words[2], d = p.words[3], slices = p.words[4];
  const int mode = p.words[27];
  if (mode != 4) {
    x -= p.words[22], y -= p.words[23], z -= p.words[24];
    if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= d) {
      if (mode == 0) return intBitsToFloat(p.words[28]);
      x = fold(x, w, mode), y = fold(y, h, mode), z = fold(z, d, mode);
    }
  }
  return LOAD(src, x, y, (item * slices + c / 4) * d + z, w, h)[c % 4];
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int ow = p.words[7], oh = p.words[8], od = p.words[9], outSlices = p.words[10];
  if (at.x >= ow || at.y >= oh || at.z >= od * outSlices * p.words[12]) return;
  const int kw = p.words[13], kh = p.words[14], kd = p.words[15];
  const int inC = p.words[29], outC = p.words[30], groups = p.words[31];
  const int inG = inC / groups, outG = outC / groups;
  const int volume = at.z / od, z = at.z % od, item = volume / outSlices, slice = volume % outSlices;
  vec4 r = vec4(0.0);
  for (int k = 0; k < 4; ++k) {
    const int o = slice * 4 + k;
    if (o >= outC) break;
    float acc = p.words[25] != 0 ? CONST4(bias, o / 4)[o % 4] : 0.0;
    for (int i = 0; i < inG; ++i) {
      const int c = o / outG * inG + i;
      for (int a = 0; a < kd; ++a)
        for (int b = 0; b < kh; ++b)
          for (int e = 0; e < kw; ++e) {
            const float v = tap(item, c, at.x * p.words[19] + e * p.words[16], at.y * p.words[20] + b * p.words[17],
                                z * p.words[21] + a * p.words[18]);
            acc = fma(v, constant4((((o * inG + i) * kd + a) * kh + b) * kw + e), acc);
          }
    }
    const int activation = p.words[26];
    if (activation == 1) acc = max(acc, 0.0);
    if (activation == 2) acc = clamp(acc, 0.0, 6.0);
    if (activation == 3 && acc < 0.0) acc *= CONST4(slopes, o / 4)[o % 4];
    r[k] = acc;
  }
  STORE(dst, at.x, at.y, at.z, ow, oh, r);
}
