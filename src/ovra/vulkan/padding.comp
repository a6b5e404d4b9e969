#version 450
// The padded copy of a convolution's or a pooling's input: the input at (pad left, pad top), framed by
// kMode: 0 the value of kValueBits, else the border mode of pad_fold.glsl. One invocation per padded
// pixel of every input slice of every batch item.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"
#include "pad_fold.glsl"

layout(constant_id = 3) const int kMode = 0;
layout(constant_id = 4) const uint kValueBits = 0;

INPUT(0, src);
OUTPUT(1, dst);

// {3, I.w, I.h, slices, plane, 3, PW, PH, slices, padded plane, n, pad left, pad top}.
layout(push_constant) uniform Push { int words[13]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[1], h = p.words[2], pw = p.words[6], ph = p.words[7];
  if (at.x >= pw || at.y >= ph || at.z >= p.words[8] * p.words[10]) return;
  const int x = at.x - p.words[11], y = at.y - p.words[12];
  vec4 v = vec4(uintBitsToFloat(kValueBits));
  if (kMode != 0 || (x >= 0 && x < w && y >= 0 && y < h))
    v = LOAD(src, fold(x, w, kMode), fold(y, h, kMode), at.z, w, h);
  STORE(dst, at.x, at.y, at.z, pw, ph, v);
}
