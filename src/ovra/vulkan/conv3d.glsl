// Direct 3-D convolution: one output position of one slice of four channels of one batch item per
// invocation, in groups, with bias. The input is the padded copy, or the input itself with its pads
// filled here. A volume keeps the depth slices of each channel slice together.
// Float weights are dense [output][input of the group][kd][kh][kw], and the fused activation (1 ReLU,
// 2 ReLU6, 3 PReLU by the slopes) follows. With QUANT_TENSOR the tensors and weights are 8-bit and
// the bias int32: the products of the input's and weights' steps from their zero points are summed in
// wrapping 32-bit integers from the bias and requantised by the layer's multiplier and shift, which
// come with the zero points as specialisation constants; the weights are then the 8-bit convolution's
// 4 x 4 blocks (conv_weights.h) over the input channels of a group and the taps.
#ifdef QUANT_TENSOR
#include "storage_quant.glsl"
QINPUT(0, src);
QOUTPUT(1, dst);
QWORDS(2, weights);
QINTS(3, bias);
QINTS(4, slopes);
#define SUM int
#define VALUE int
#else
#include "storage.glsl"
INPUT(0, src);
OUTPUT(1, dst);
WEIGHTS(2, weights);
CONSTANTS(3, bias);
CONSTANTS(4, slopes);
#define SUM float
#define VALUE float
#endif

// {3, IW, IH, ID, input slices, IW x IH, 3, T.w, T.h, T.d, output slices, T.w x T.h, n, kernel w, h,
// d, dilation w, h, d, stride w, h, d, pad left, top, front, bias flag, activation}, then the pad mode
// (4: the input is the padded copy), the bits of the pad value (8-bit: its byte), the channels of the
// input and the output, and the group count.
layout(push_constant) uniform Push { int words[32]; } p;

#ifdef QUANT_TENSOR
#include "quant_blocks.glsl"
int weightAt(int o, int i, int tap, int inG) {
  return blockWeight(o, i, tap, (inG + 3) / 4, p.words[10], kWeightZero);
}
int padValue() { return p.words[28] & 0xFF; }
#define READ QLOAD
#else
float weightAt(int o, int i, int tap, int inG) {
  const int at = (o * inG + i) * p.words[13] * p.words[14] * p.words[15] + tap;
  return WEIGHT4(weights, at / 4)[at % 4];
}
float padValue() { return intBitsToFloat(p.words[28]); }
#define READ LOAD
#endif

int fold(int i, int n, int mode) {
  if (mode == 1) return clamp(i, 0, n - 1);
  const int period = mode == 2 ? 2 * n - 2 : 2 * n;
  if (period <= 0) return 0;
  const int m = ((i % period) + period) % period;
  return m < n ? m : (mode == 2 ? period - m : period - 1 - m);
}

// Input channel c at (x, y, z) of the padded frame of batch item `item`.
VALUE tap(int item, int c, int x, int y, int z) {
  const int w = p.words[1], h = p.words[2], d = p.words[3], slices = p.words[4];
  const int mode = p.words[27];
  if (mode != 4) {
    x -= p.words[22], y -= p.words[23], z -= p.words[24];
    if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= d) {
      if (mode == 0) return padValue();
      x = fold(x, w, mode), y = fold(y, h, mode), z = fold(z, d, mode);
    }
  }
  return READ(src, x, y, (item * slices + c / 4) * d + z, w, h)[c % 4];
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int ow = p.words[7], oh = p.words[8], od = p.words[9], outSlices = p.words[10];
  if (at.x >= ow || at.y >= oh || at.z >= od * outSlices * p.words[12]) return;
  const int kw = p.words[13], kh = p.words[14], kd = p.words[15];
  const int inC = p.words[29], outC = p.words[30], groups = p.words[31];
  const int inG = inC / groups, outG = outC / groups;
  const int volume = at.z / od, z = at.z % od, item = volume / outSlices, slice = volume % outSlices;
#ifdef QUANT_TENSOR
  uvec4 r = uvec4(0);
#else
  vec4 r = vec4(0.0);
#endif
  for (int k = 0; k < 4; ++k) {
    const int o = slice * 4 + k;
    if (o >= outC) break;
#ifdef QUANT_TENSOR
    SUM acc = p.words[25] != 0 ? QINT(bias, o) : 0;
#else
    SUM acc = p.words[25] != 0 ? CONST4(bias, o / 4)[o % 4] : 0.0;
#endif
    for (int i = 0; i < inG; ++i) {
      const int c = o / outG * inG + i;
      for (int a = 0; a < kd; ++a)
        for (int b = 0; b < kh; ++b)
          for (int e = 0; e < kw; ++e) {
            const VALUE v = tap(item, c, at.x * p.words[19] + e * p.words[16], at.y * p.words[20] + b * p.words[17],
                                z * p.words[21] + a * p.words[18]);
#ifdef QUANT_TENSOR
            acc += (v - kInZero) * weightAt(o, i, (a * kh + b) * kw + e, inG);
#else
            acc = fma(v, weightAt(o, i, (a * kh + b) * kw + e, inG), acc);
#endif
          }
    }
#ifdef QUANT_TENSOR
    r[k] = requantiseShifted(acc, kMultiplier, kShift, kOutZero);
#else
    const int activation = p.words[26];
    if (activation == 1) acc = max(acc, 0.0);
    if (activation == 2) acc = clamp(acc, 0.0, 6.0);
    if (activation == 3 && acc < 0.0) acc *= CONST4(slopes, o / 4)[o % 4];
    r[k] = acc;
#endif
  }
#ifdef QUANT_TENSOR
  QSTORE(dst, at.x, at.y, at.z, ow, oh, r);
#else
  STORE(dst, at.x, at.y, at.z, ow, oh, r);
#endif
}
