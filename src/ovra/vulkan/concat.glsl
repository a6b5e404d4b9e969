// Concat: copies one operand into its place in the output. Along the channels (ALONG 0) each invocation
// rewrites one output slice from channel `off` of the output's batch blocks, keeping the lanes that
// belong to other operands; along the columns, rows or depth (ALONG 1, 2, 3) each invocation copies
// one texel of the operand to `off` places further along that axis. A volume keeps the depth slices of
// each channel slice together. With QUANT_TENSOR the tensors are 8-bit, each byte requantised from the
// operand's scale and zero point to the output's.
//
// Push: {I.w, I.h, I.d, z slices (slices(I.c + off mod 4) along the channels, else slices(I.c)),
// plane, T.w, T.h, T.d, slices(T.c), plane, the operand's first slice, off}, for 8-bit tensors
// {I.zero point, T.zero point, I.scale, T.scale}, then I.c, the axis the operand is placed along and
// the first slice of the output's batch item.
#extension GL_GOOGLE_include_directive : require
#include "storage_tensor.glsl"

layout(constant_id = 3) const int kAxis = 1;  // the layer's word, numbered by the tensor's rank

INPUT(0, src);
#ifdef QUANT_TENSOR
QINOUT(2, dst);  // binding 1 names the output too, for reading; this kernel reads it here
layout(push_constant) uniform Push {
  int words[12];
  int inZero, outZero;
  float inScale, outScale;
  int channels, along, outFirst;
} p;
#define TEXEL uvec4
#define SRC_TEXEL ivec4
#define READ(n, X_, Y_, S_, W_, H_) QLOAD(n, X_, Y_, S_, W_, H_)
#define READ_OUT(X_, Y_, S_, W_, H_) uvec4(QLOAD_RW(dst, X_, Y_, S_, W_, H_))
#define WRITE(X_, Y_, S_, W_, H_, V_) QSTORE(dst, X_, Y_, S_, W_, H_, V_)
uint moved(int q) {
  if (p.inZero == p.outZero && p.inScale == p.outScale) return uint(q);
  return requantise(float(q - p.inZero) * p.inScale, p.outScale, p.outZero);
}
#else
INOUT(2, dst);
layout(push_constant) uniform Push {
  int words[12];
  int channels, along, outFirst;
} p;
#define TEXEL vec4
#define SRC_TEXEL vec4
#define READ(n, X_, Y_, S_, W_, H_) LOAD(n, X_, Y_, S_, W_, H_)
#define READ_OUT(X_, Y_, S_, W_, H_) LOAD_RW(dst, X_, Y_, S_, W_, H_)
#define WRITE(X_, Y_, S_, W_, H_, V_) STORE(dst, X_, Y_, S_, W_, H_, V_)
float moved(float v) { return v; }
#endif

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int iw = p.words[0], ih = p.words[1], id = max(p.words[2], 1);
  const int w = p.words[5], h = p.words[6], d = max(p.words[7], 1), off = p.words[11];
  if (p.along == 0) {
    if (at.x >= w || at.y >= h || at.z >= p.words[3] * d) return;
    const int depth = at.z % d, slice = off / 4 + at.z / d;
    TEXEL v = READ_OUT(at.x, at.y, slice * d + depth, w, h);
    for (int k = 0; k < 4; ++k) {
      const int c = slice * 4 + k - off;
      if (c >= 0 && c < p.channels) v[k] = moved(READ(src, at.x, at.y, (p.words[10] + c / 4) * id + depth, w, h)[c % 4]);
    }
    WRITE(at.x, at.y, slice * d + depth, w, h, v);
    return;
  }
  if (at.x >= iw || at.y >= ih || at.z >= p.words[3] * id) return;
  const int depth = at.z % id, slice = at.z / id;
  const SRC_TEXEL v = READ(src, at.x, at.y, (p.words[10] + slice) * id + depth, iw, ih);
  TEXEL r;
  for (int k = 0; k < 4; ++k) r[k] = moved(v[k]);
  const int ox = at.x + (p.along == 1 ? off : 0), oy = at.y + (p.along == 2 ? off : 0);
  const int od = depth + (p.along == 3 ? off : 0);
  WRITE(ox, oy, (p.outFirst + slice) * d + od, w, h, r);
}
