// 8-bit convolution: x times (w - weight zero point) summed over the window, plus the int32 bias into
// which the input zero point was folded when the net was converted, then the fused ReLU, ReLU6 or
// PReLU (float slopes kept as their bits, so that the bias can stand in their place) and
// the requantisation to the output's scale and zero point. One invocation computes COLUMNS output
// pixels of one four-channel slice; DEPTHWISE reads one weight per channel, KERNEL fixes a square
// kernel size at build time. Taps outside the input read the pad byte, or the input when it is
// already a padded copy.
#extension GL_GOOGLE_include_directive : require
#include "storage_quant.glsl"

QINPUT(0, src);
QOUTPUT(1, dst);
#ifdef DEPTHWISE
QBYTES(2, weights);
#else
QWORDS(2, weights);
#endif
QINTS(3, bias);
QINTS(4, slopes);

layout(push_constant) uniform Push {
  int iw, ih, inSlices, inPlane, ow, oh, outSlices, outPlane, n;
  int kw, kh, dilationW, dilationH, strideW, strideH, padLeft, padTop, hasBias, activation;
  int inZero, weightZero, biasZero, outZero;
  float inScale, weightScale, biasScale, outScale;
  int paddedInput, padByte;
} p;

#ifdef KERNEL
#define KW KERNEL
#define KH KERNEL
#else
#define KW p.kw
#define KH p.kh
#endif

// The four weights of output slice `os` at tap `s` for input slice `is` (dense: one word of four input
// bytes per output channel) or of the slice's own channels (depthwise).
#ifdef DEPTHWISE
ivec4 weightsAt(int s, int os) {
#ifdef IMAGE_STORAGE
  return ivec4(texelFetch(weights, ivec3(0, os, s), 0));
#else
  return unpackBytes(weights[s * p.outSlices + os]);
#endif
}
#else
uvec4 weightWords(int s, int os, int is) {
#ifdef IMAGE_STORAGE
  return texelFetch(weights, ivec3(is, os, s), 0);
#else
  const int first = ((s * p.outSlices + os) * p.inSlices + is) * 4;
  return uvec4(weights[first], weights[first + 1], weights[first + 2], weights[first + 3]);
#endif
}
#endif

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  if (at.y >= p.oh || at.z >= p.outSlices * p.n) return;
  const int batch = at.z / p.outSlices, os = at.z % p.outSlices;
  const int offX = p.paddedInput != 0 ? 0 : p.padLeft, offY = p.paddedInput != 0 ? 0 : p.padTop;
  ivec4 b = ivec4(0);
  if (p.hasBias != 0)
    for (int k = 0; k < 4; ++k) b[k] = QINT(bias, os * 4 + k);
  const ivec4 padded = ivec4(p.padByte);
  for (int col = 0; col < COLUMNS; ++col) {
    const int ox = at.x * COLUMNS + col;
    if (ox >= p.ow) break;
    ivec4 acc = b;
    for (int ky = 0; ky < KH; ++ky) {
      const int iy = at.y * p.strideH - offY + ky * p.dilationH;
      const bool rowInside = iy >= 0 && iy < p.ih;
      for (int kx = 0; kx < KW; ++kx) {
        const int ix = ox * p.strideW - offX + kx * p.dilationW;
        const bool inside = rowInside && ix >= 0 && ix < p.iw;
        const int s = ky * KW + kx;
#ifdef DEPTHWISE
        const ivec4 x = inside ? QLOAD(src, ix, iy, batch * p.inSlices + os, p.iw, p.ih) : padded;
        acc += x * (weightsAt(s, os) - p.weightZero);
#else
        for (int is = 0; is < p.inSlices; ++is) {
          const ivec4 x = inside ? QLOAD(src, ix, iy, batch * p.inSlices + is, p.iw, p.ih) : padded;
          const uvec4 w = weightWords(s, os, is);
          for (int k = 0; k < 4; ++k) {
            const ivec4 wk = unpackBytes(w[k]) - p.weightZero;
            acc[k] += x.x * wk.x + x.y * wk.y + x.z * wk.z + x.w * wk.w;
          }
        }
#endif
      }
    }
    vec4 real = vec4(acc - p.biasZero) * p.biasScale;
    if (p.activation == 1) real = max(real, 0.0);
    if (p.activation == 2) real = clamp(real, 0.0, 6.0);
    if (p.activation == 3)
      for (int k = 0; k < 4; ++k)
        if (real[k] < 0.0) real[k] *= intBitsToFloat(QINT(slopes, os * 4 + k));
    uvec4 q;
    for (int k = 0; k < 4; ++k) q[k] = requantise(real[k], p.outScale, p.outZero);
    QSTORE(dst, ox, at.y, at.z, p.ow, p.oh, q);
  }
}
