// Element-wise combination of two tensors: 1 sum, 2 maximum, 3 product, then the fused activation
// (0 none, 1 ReLU, 2 ReLU6, and with SLOPES 3 PReLU by the slopes of binding 3, one per channel). An operand of one pixel per channel, or of one batch item, is repeated
// over the output. With QUANT_TENSOR all three tensors are 8-bit: the operands' real values are
// combined and the result requantised, by the six words after the stated block {zero points of a, b
// and the output, then their scales}.
#extension GL_GOOGLE_include_directive : require
#include "storage_tensor.glsl"
#ifdef QUANT_TENSOR
#define PUSH_WORDS 21
#else
#define PUSH_WORDS 15
#endif

layout(constant_id = 3) const int kOperation = 1;
layout(constant_id = 4) const int kActivation = 0;
layout(constant_id = 5) const int kSlices = 1;  // output slices of one batch item

INPUT(0, a);
INPUT(1, b);
OUTPUT(2, o);
#ifdef SLOPES
CONSTANTS(3, slopes);
#endif

// 3, then {w, h, slices of all batches, plane} of a, b and the output, then two zero words.
layout(push_constant) uniform Push { uint words[PUSH_WORDS]; } p;

vec4 operand(int first, ivec3 at) {
  const int w = int(p.words[first]), h = int(p.words[first + 1]), s = int(p.words[first + 2]);
  const ivec3 q = ivec3(w == 1 ? 0 : at.x, h == 1 ? 0 : at.y, at.z % s);
#ifdef QUANT_TENSOR
  const int k = first == 1 ? 0 : 1;
  const ivec4 v = first == 1 ? QLOAD(a, q.x, q.y, q.z, w, h) : QLOAD(b, q.x, q.y, q.z, w, h);
  return vec4(v - int(p.words[15 + k])) * uintBitsToFloat(p.words[18 + k]);
#else
  return first == 1 ? LOAD(a, q.x, q.y, q.z, w, h) : LOAD(b, q.x, q.y, q.z, w, h);
#endif
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = int(p.words[9]), h = int(p.words[10]);
  if (at.x >= w || at.y >= h || at.z >= int(p.words[11])) return;
  const vec4 x = operand(1, at);
  const vec4 y = operand(5, at);
  vec4 r = kOperation == 1 ? x + y : kOperation == 2 ? max(x, y) : x * y;
  if (kActivation == 1) r = max(r, vec4(0.0));
  if (kActivation == 2) r = clamp(r, vec4(0.0), vec4(6.0));
#ifdef SLOPES
  if (kActivation == 3) r = max(r, vec4(0.0)) + min(r, vec4(0.0)) * CONST4(slopes, at.z % kSlices);
#endif
#ifdef QUANT_TENSOR
  uvec4 q;
  for (int k = 0; k < 4; ++k) q[k] = requantise(r[k], uintBitsToFloat(p.words[20]), int(p.words[17]));
  QSTORE(o, at.x, at.y, at.z, w, h, q);
#else
  STORE(o, at.x, at.y, at.z, w, h, r);
#endif
}
