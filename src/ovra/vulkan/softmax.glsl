// Softmax along the channels (axis 1), the rows of a column (axis 2) or a row (axis 3). Each
// invocation writes one output slice of one pixel, gathering the line it belongs to. With
// QUANT_TENSOR both tensors are 8-bit: the softmax of the input's real values is requantised, by the
// four words after the stated block {input zero point, output zero point, input scale, output scale}.
#extension GL_GOOGLE_include_directive : require
#ifdef QUANT_TENSOR
#define STATED_WORDS 14
#else
#define STATED_WORDS 10
#endif

layout(constant_id = 3) const int kAxis = 1;

// {3, w, h, channels, plane} of the input, {3, w, h, slices, plane} of the output, the 8-bit tail,
// then the batches.
layout(push_constant) uniform Push { int words[STATED_WORDS + 1]; } p;

#define TAIL_WORD 10
#include "real_io.glsl"

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[6], h = p.words[7], itemSlices = p.words[8], channels = p.words[3];
  if (at.x >= w || at.y >= h || at.z >= itemSlices * p.words[STATED_WORDS]) return;
  const int first = (at.z / itemSlices) * itemSlices;
  vec4 r;
  if (kAxis == 1) {
    float m = -3.402823466e38;
    for (int c = 0; c < channels; ++c) m = max(m, valueAt(at.x, at.y, first + c / 4, w, h)[c % 4]);
    float sum = 0.0;
    for (int c = 0; c < channels; ++c) sum += exp(valueAt(at.x, at.y, first + c / 4, w, h)[c % 4] - m);
    r = exp(valueAt(at.x, at.y, at.z, w, h) - m) / sum;
  } else {
    const int count = kAxis == 2 ? h : w;
    vec4 m = vec4(-3.402823466e38);
    for (int i = 0; i < count; ++i) {
      m = max(m, kAxis == 2 ? valueAt(at.x, i, at.z, w, h) : valueAt(i, at.y, at.z, w, h));
    }
    vec4 sum = vec4(0.0);
    for (int i = 0; i < count; ++i) {
      sum += exp((kAxis == 2 ? valueAt(at.x, i, at.z, w, h) : valueAt(i, at.y, at.z, w, h)) - m);
    }
    r = exp(valueAt(at.x, at.y, at.z, w, h) - m) / sum;
  }
  storeValue(at.x, at.y, at.z, w, h, r);
}
