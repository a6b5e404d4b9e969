// Every stride-th item, channel, depth slice, row and column from a start.
#extension GL_GOOGLE_include_directive : require
#define STATED_WORDS 12
#define EXTRA_WORDS 10
#define VOLUME_SOURCE
#include "gather.glsl"

// The stated words hold the starts and strides as the layer does; the starts with negative values
// resolved, then the strides, of the items, channels, rows, columns and depth slices follow the
// shapes.
bool sourceVolume(ivec4 o, int od, out ivec4 i, out int id) {
  i = ivec4(EXTRA(0), EXTRA(1), EXTRA(2), EXTRA(3)) + o * ivec4(EXTRA(5), EXTRA(6), EXTRA(7), EXTRA(8));
  id = EXTRA(4) + od * EXTRA(9);
  return true;
}
