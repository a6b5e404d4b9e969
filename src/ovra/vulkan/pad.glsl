// The input framed by pads of any axis: a constant (mode 0), or the input reflected without its
// edge (1), reflected with it (2), or its edge repeated (3). Pads wider than the input fold back. The
// program defines EXTRA_WORDS and PAD_VALUE.
#define STATED_WORDS 9
#define VOLUME_SOURCE
#include "gather.glsl"
#include "pad_fold.glsl"

// {w, h, slices} of the input and of the output, the column and row pads before, the bits of the
// value; then the mode and the pads before of the items, the channels and the depth slices.
bool sourceVolume(ivec4 o, int od, out ivec4 i, out int id) {
  const int mode = EXTRA(0);
  const ivec4 at = o - ivec4(EXTRA(1), EXTRA(2), p.words[7], p.words[6]);
  const int d = od - EXTRA(3);
  const ivec4 size = ivec4(IN_N, IN_C, IN_H, IN_W);
  const bool inside =
      all(greaterThanEqual(at, ivec4(0))) && all(lessThan(at, size)) && d >= 0 && d < IN_D;
  i = ivec4(fold(at.x, IN_N, mode), fold(at.y, IN_C, mode), fold(at.z, IN_H, mode), fold(at.w, IN_W, mode));
  id = fold(d, IN_D, mode);
  return inside || mode != 0;
}
