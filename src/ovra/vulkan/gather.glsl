// Data movement: every output element is one input element, or a constant where the op pads. Each
// program defines STATED_WORDS, the length of its stated push block, and source(), which gives the
// input (n, c, y, x) of output (n, c, y, x), or false for a padded place (PAD_VALUE); a program that
// defines VOLUME_SOURCE gives sourceVolume() instead, which also maps the depth slice (the others keep
// it). The push block goes on with the shapes {I.w, I.h, I.c, I.n, T.w, T.h, T.c, T.n, I.d, T.d}, raw
// channel counts and depths (0 counts as 1), and then EXTRA_WORDS words of the program's own. A volume
// keeps the depth slices of each channel slice together. With QUANT_TENSOR both tensors are 8-bit:
// bytes move as they are.
#include "storage_moved.glsl"

#ifndef EXTRA_WORDS
#define EXTRA_WORDS 0
#endif
#ifndef PAD_VALUE
#define PAD_VALUE 0.0
#endif

INPUT(0, src);
OUTPUT(1, dst);

layout(push_constant) uniform Push { int words[STATED_WORDS + 10 + EXTRA_WORDS]; } p;

#define IN_W p.words[STATED_WORDS]
#define IN_H p.words[STATED_WORDS + 1]
#define IN_C p.words[STATED_WORDS + 2]
#define IN_N p.words[STATED_WORDS + 3]
#define OUT_C p.words[STATED_WORDS + 6]
#define IN_D max(p.words[STATED_WORDS + 8], 1)
#define OUT_D max(p.words[STATED_WORDS + 9], 1)
#define EXTRA(k) p.words[STATED_WORDS + 10 + (k)]

#ifdef AXIS_ORDER
#define VOLUME_SOURCE
#endif
#ifdef VOLUME_SOURCE
bool sourceVolume(ivec4 o, int od, out ivec4 i, out int id);
#else
bool source(ivec4 o, out ivec4 i);
bool sourceVolume(ivec4 o, int od, out ivec4 i, out int id) {
  id = od;
  return source(o, i);
}
#endif

#ifdef AXIS_ORDER
// Output axis k is input axis EXTRA(k), axes numbered in memory order n, c, d, h, w.
bool sourceVolume(ivec4 o, int od, out ivec4 i, out int id) {
  const int outAt[5] = int[5](o.x, o.y, od, o.z, o.w);
  int inAt[5];
  for (int k = 0; k < 5; ++k) inAt[EXTRA(k)] = outAt[k];
  i = ivec4(inAt[0], inAt[1], inAt[3], inAt[4]);
  id = inAt[2];
  return true;
}
#endif

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[STATED_WORDS + 4], h = p.words[STATED_WORDS + 5];
  const int outSlices = (OUT_C + 3) / 4, inSlices = (IN_C + 3) / 4, depth = at.z % OUT_D;
  if (at.x >= w || at.y >= h || at.z >= outSlices * OUT_D * p.words[STATED_WORDS + 7]) return;
  const int volume = at.z / OUT_D, item = volume / outSlices, first = (volume % outSlices) * 4;
  vec4 r = vec4(0.0);
  for (int k = 0; k < 4 && first + k < OUT_C; ++k) {
    ivec4 i;
    int d;
    r[k] = sourceVolume(ivec4(item, first + k, at.y, at.x), depth, i, d)
               ? LOAD(src, i.w, i.z, (i.x * inSlices + i.y / 4) * IN_D + d, IN_W, IN_H)[i.y % 4]
               : PAD_VALUE;
  }
  STORE(dst, at.x, at.y, at.z, w, h, r);
}
