// Output channel j G + g takes input channel g K + j, for G groups of K channels.
#extension GL_GOOGLE_include_directive : require
#define STATED_WORDS 7
#include "gather.glsl"

// {w, h, raw channels} of the input, {w, h, slices} of the output, the group count.
bool source(ivec4 o, out ivec4 i) {
  const int groups = p.words[6], k = IN_C / groups;
  i = ivec4(o.x, (o.y % groups) * k + o.y / groups, o.zw);
  return true;
}
