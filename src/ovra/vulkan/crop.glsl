// Rows and columns from the offsets on; places past the input repeat its last row and column.
#extension GL_GOOGLE_include_directive : require
#define STATED_WORDS 13
#include "gather.glsl"

// {3, w, h, slices of all batches, plane} of the input and of the output, column and row offsets, 0.
bool source(ivec4 o, out ivec4 i) {
  const int x0 = max(p.words[10], 0), y0 = max(p.words[11], 0);
  i = ivec4(o.xy, min(y0 + o.z, IN_H - 1), min(x0 + o.w, IN_W - 1));
  return true;
}
