// The input (binding 0) and output (binding 1) of a program that computes on real values: float
// tensors, or with QUANT_TENSOR 8-bit ones, whose bytes are read as (byte - zero point) x scale and
// written requantised, by the four push words from TAIL_WORD on {input zero point, output zero
// point, input scale, output scale}. The including program declares its push block `p.words` first.
#ifdef QUANT_TENSOR
#include "storage_quant.glsl"
QINPUT(0, src);
QOUTPUT(1, dst);
#else
#include "storage.glsl"
INPUT(0, src);
OUTPUT(1, dst);
#endif

// The real values of one input slice.
vec4 valueAt(int x, int y, int s, int w, int h) {
#ifdef QUANT_TENSOR
  return vec4(QLOAD(src, x, y, s, w, h) - int(p.words[TAIL_WORD])) * uintBitsToFloat(uint(p.words[TAIL_WORD + 2]));
#else
  return LOAD(src, x, y, s, w, h);
#endif
}

// Writes real values to one output slice.
void storeValue(int x, int y, int s, int w, int h, vec4 r) {
#ifdef QUANT_TENSOR
  const float scale = uintBitsToFloat(uint(p.words[TAIL_WORD + 3]));
  uvec4 q;
  for (int k = 0; k < 4; ++k) q[k] = requantise(r[k], scale, int(p.words[TAIL_WORD + 1]));
  QSTORE(dst, x, y, s, w, h, q);
#else
  STORE(dst, x, y, s, w, h, r);
#endif
}
