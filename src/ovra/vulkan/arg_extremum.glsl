// The position of the first largest (LARGEST 1) or smallest (LARGEST 0) value: along each row of
// every channel (axis 3, one column out), or across the channels of every pixel (axis 1, one channel
// out, in lane 0). The scan moves on only for a strictly better value; positions are written as
// numbers.
#include "storage.glsl"

INPUT(0, src);
OUTPUT(1, dst);

// {axis, input w, h, slices, output w, h, slices}, then the input's raw channel count and the batches.
layout(push_constant) uniform Push { int words[9]; } p;

const float kMax = 3.402823466e38;

bool better(float v, float best) { return LARGEST != 0 ? v > best : v < best; }

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[1], inH = p.words[2], inSlices = p.words[3];
  const int w = p.words[4], h = p.words[5], outSlices = p.words[6];
  if (at.x >= w || at.y >= h || at.z >= outSlices * p.words[8]) return;
  const float worst = LARGEST != 0 ? -kMax : kMax;
  vec4 r = vec4(0.0);
  if (p.words[0] == 1) {
    const int base = at.z * inSlices;
    float best = worst;
    for (int c = 0; c < p.words[7]; ++c) {
      const float v = LOAD(src, at.x, at.y, base + c / 4, inW, inH)[c % 4];
      if (better(v, best)) {
        best = v;
        r.x = float(c);
      }
    }
  } else {
    vec4 best = vec4(worst);
    for (int x = 0; x < inW; ++x) {
      const vec4 v = LOAD(src, x, at.y, at.z, inW, inH);
      for (int k = 0; k < 4; ++k) {
        if (better(v[k], best[k])) {
          best[k] = v[k];
          r[k] = float(x);
        }
      }
    }
  }
  STORE(dst, at.x, at.y, at.z, w, h, r);
}
