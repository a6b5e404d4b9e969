// One-input activations: each program defines its push block's size and the words that hold the
// output's width, height and slices of all batches (W_WORD, H_WORD, Z_WORD), and activate(v, slice).
// Per-channel constants k0 and k1 come before the output (ONE_CONSTANT, TWO_CONSTANTS) or after it
// (CONSTANTS_AFTER); ITEM_SLICES_WORD then holds the slices of one batch item. With QUANT_TENSOR both
// tensors are 8-bit: activate() sees real values, and its results are requantised, by the four push
// words after the stated block {I.zero point, T.zero point, I.scale, T.scale}.
#extension GL_GOOGLE_include_directive : require
#include "storage_tensor.glsl"

INPUT(0, src);
#if defined(ONE_CONSTANT)
CONSTANTS(1, k0);
OUTPUT(2, dst);
#elif defined(TWO_CONSTANTS)
CONSTANTS(1, k0);
CONSTANTS(2, k1);
OUTPUT(3, dst);
#elif defined(CONSTANTS_AFTER)
OUTPUT(1, dst);
CONSTANTS(2, k0);
CONSTANTS(3, k1);
#else
OUTPUT(1, dst);
#endif

layout(push_constant) uniform Push { uint words[PUSH_WORDS]; } p;

#ifdef ACTIVATE_AT
// The program sees the texel's place: (column, row, slice of all batches).
vec4 activate(vec4 v, ivec3 at);
#define ACTIVATE_ARG at
#else
vec4 activate(vec4 v, int slice);
#define ACTIVATE_ARG at.z
#endif

#ifdef ITEM_SLICES_WORD
// The slice of the per-channel constants that output slice z reads.
int channelSlice(int z) { return z % int(p.words[ITEM_SLICES_WORD]); }
#endif

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = int(p.words[W_WORD]), h = int(p.words[H_WORD]);
  if (at.x >= w || at.y >= h || at.z >= int(p.words[Z_WORD])) return;
#ifdef QUANT_TENSOR
  const int q0 = PUSH_WORDS - 4;
  const vec4 x = vec4(QLOAD(src, at.x, at.y, at.z, w, h) - int(p.words[q0])) * uintBitsToFloat(p.words[q0 + 2]);
  const vec4 r = activate(x, ACTIVATE_ARG);
  uvec4 q;
  for (int k = 0; k < 4; ++k) q[k] = requantise(r[k], uintBitsToFloat(p.words[q0 + 3]), int(p.words[q0 + 1]));
  QSTORE(dst, at.x, at.y, at.z, w, h, q);
#else
  STORE(dst, at.x, at.y, at.z, w, h, activate(LOAD(src, at.x, at.y, at.z, w, h), ACTIVATE_ARG));
#endif
}
