#version 450
// Depth2Space of 8-bit tensors, whose stated block ends with T.c. Blocks of channels become blocks
// of pixels: output (k, y, x) takes input channel (dy B + dx) C + k (mode 0) or k B^2 + dy B + dx (mode 1) at (y / B, x / B), dy = y % B, dx = x % B.
#extension GL_GOOGLE_include_directive : require
layout(constant_id = 3) const int kBlock = 2;
layout(constant_id = 4) const int kMode = 0;
#define STATED_WORDS 7
#define QUANT_TENSOR 1
#include "gather.glsl"

bool source(ivec4 o, out ivec4 i) {
  const int dy = o.z % kBlock, dx = o.w % kBlock;
  const int c = kMode == 0 ? (dy * kBlock + dx) * OUT_C + o.y : (o.y * kBlock + dy) * kBlock + dx;
  i = ivec4(o.x, c, o.z / kBlock, o.w / kBlock);
  return true;
}
