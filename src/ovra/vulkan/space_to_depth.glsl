// Blocks of pixels become blocks of channels, the inverse of depth_to_space.
#extension GL_GOOGLE_include_directive : require
layout(constant_id = 3) const int kBlock = 2;
layout(constant_id = 4) const int kMode = 0;
#define STATED_WORDS 6
#include "gather.glsl"

bool source(ivec4 o, out ivec4 i) {
  const int area = kBlock * kBlock;
  const int k = kMode == 0 ? o.y % IN_C : o.y / area, place = kMode == 0 ? o.y / IN_C : o.y % area;
  i = ivec4(o.x, k, o.z * kBlock + place / kBlock, o.w * kBlock + place % kBlock);
  return true;
}
