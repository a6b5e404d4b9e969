#version 450
// Bilinear resampling of every channel: source position = ratio x (x + 0.5) - 0.5 with half-pixel
// centres, ratio x x otherwise; the two neighbours are clamped to the input.
#extension GL_GOOGLE_include_directive : require
#include "storage.glsl"

layout(constant_id = 3) const int kHalfPixel = 0;

INPUT(0, src);
OUTPUT(1, dst);

// {w, h, d, c, plane} of the input and of the output (raw channels), the ratios x, y, d as floats,
// then the output's slices of all batches.
layout(push_constant) uniform Push { uint words[14]; } p;

// The two source indices and the weight of the second along one axis.
vec3 taps(int o, float ratio, int extent) {
  const float s = kHalfPixel != 0 ? ratio * (float(o) + 0.5) - 0.5 : ratio * float(o);
  const float f = floor(s);
  return vec3(clamp(f, 0.0, float(extent - 1)), clamp(f + 1.0, 0.0, float(extent - 1)), s - f);
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = int(p.words[0]), inH = int(p.words[1]), outW = int(p.words[5]), outH = int(p.words[6]);
  if (at.x >= outW || at.y >= outH || at.z >= int(p.words[13])) return;
  const vec3 tx = taps(at.x, uintBitsToFloat(p.words[10]), inW);
  const vec3 ty = taps(at.y, uintBitsToFloat(p.words[11]), inH);
  const vec4 a = LOAD(src, int(tx.x), int(ty.x), at.z, inW, inH), b = LOAD(src, int(tx.y), int(ty.x), at.z, inW, inH);
  const vec4 c = LOAD(src, int(tx.x), int(ty.y), at.z, inW, inH), d = LOAD(src, int(tx.y), int(ty.y), at.z, inW, inH);
  const vec4 top = a + (b - a) * tx.z, bottom = c + (d - c) * tx.z;
  STORE(dst, at.x, at.y, at.z, outW, outH, top + (bottom - top) * ty.z);
}
