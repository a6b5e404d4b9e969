#version 450
// The input framed by pads of rows and columns: a constant (mode 0), or the input reflected without
// its edge (1), reflected with it (2), or its edge repeated (3). Pads wider than the plane fold back.
#extension GL_GOOGLE_include_directive : require
#define STATED_WORDS 9
#define EXTRA_WORDS 1
#define PAD_VALUE intBitsToFloat(p.words[8])
#include "gather.glsl"
#include "pad_fold.glsl"

// {w, h, slices} of the input and of the output, the column and row pads before, the bits of the
// value; then the mode.
bool source(ivec4 o, out ivec4 i) {
  const int y = o.z - p.words[7], x = o.w - p.words[6], mode = EXTRA(0);
  const bool inside = y >= 0 && y < IN_H && x >= 0 && x < IN_W;
  i = ivec4(o.xy, fold(y, IN_H, mode), fold(x, IN_W, mode));
  return inside || mode != 0;
}
