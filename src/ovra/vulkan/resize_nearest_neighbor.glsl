// The nearest input sample: index d x ratio, truncated (mode 0) or rounded (others), with the
// ratio (in - 1) / (out - 1) in mode 1 (one output sample takes sample 0) and in / out otherwise.
#extension GL_GOOGLE_include_directive : require
#define STATED_WORDS 11
#include "gather.glsl"

// {w, h, slices, plane} of the input and of the output, the mode, the column and row ratios.
int nearest(int d, int ratioWord, int inSize, int outSize) {
  const int mode = p.words[8];
  if (mode == 1 && outSize == 1) return 0;
  const float at = float(d) * intBitsToFloat(p.words[ratioWord]);
  return clamp(int(mode != 0 ? at + 0.5 : at), 0, inSize - 1);
}

bool source(ivec4 o, out ivec4 i) {
  i = ivec4(o.xy, nearest(o.z, 10, IN_H, p.words[5]), nearest(o.w, 9, IN_W, p.words[4]));
  return true;
}
