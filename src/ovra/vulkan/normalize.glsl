// Per-channel normalisation of up to four channels with the layer's means and scales: (x - mean) x
// scale, or its inverse x / scale + mean with UNNORMALIZE.
#include "storage.glsl"

INPUT(0, src);
OUTPUT(1, dst);

// The output's width, height, slices and batches, then the four means and the four scales as bits.
layout(push_constant) uniform Push { int words[12]; } p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[0], h = p.words[1];
  if (at.x >= w || at.y >= h || at.z >= p.words[2] * p.words[3]) return;
  const vec4 mean = intBitsToFloat(ivec4(p.words[4], p.words[5], p.words[6], p.words[7]));
  const vec4 scale = intBitsToFloat(ivec4(p.words[8], p.words[9], p.words[10], p.words[11]));
  const vec4 x = LOAD(src, at.x, at.y, at.z, w, h);
#ifdef UNNORMALIZE
  STORE(dst, at.x, at.y, at.z, w, h, x / scale + mean);
#else
  STORE(dst, at.x, at.y, at.z, w, h, (x - mean) * scale);
#endif
}
