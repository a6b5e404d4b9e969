// The input repeated: every output index, depth slices included, taken modulo the input's extent.
#extension GL_GOOGLE_include_directive : require
#define STATED_WORDS 6
#define VOLUME_SOURCE
#include "gather.glsl"

bool sourceVolume(ivec4 o, int od, out ivec4 i, out int id) {
  i = ivec4(o.x % IN_N, o.y % IN_C, o.z % IN_H, o.w % IN_W);
  id = od % IN_D;
  return true;
}
