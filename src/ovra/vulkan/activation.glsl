// One-input activations: each program defines its push block's size and the words that hold the
// output's width, height and slices of all batches (W_WORD, H_WORD, Z_WORD), and activate(v, slice).
// Per-channel constants k0 and k1 come before the output (ONE_CONSTANT, TWO_CONSTANTS) or after it
// (CONSTANTS_AFTER); ITEM_SLICES_WORD then holds the slices of one batch item.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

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

vec4 activate(vec4 v, int slice);

#ifdef ITEM_SLICES_WORD
// The slice of the per-channel constants that output slice z reads.
int channelSlice(int z) { return z % int(p.words[ITEM_SLICES_WORD]); }
#endif

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = int(p.words[W_WORD]), h = int(p.words[H_WORD]);
  if (at.x >= w || at.y >= h || at.z >= int(p.words[Z_WORD])) return;
  STORE(dst, at.x, at.y, at.z, w, h, activate(LOAD(src, at.x, at.y, at.z, w, h), at.z));
}
