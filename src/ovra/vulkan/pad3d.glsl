// Conv3D's padded copy of its input: every volume framed by its pads, filled by kMode: 0 the value,
// 1 the edge repeated, 2 reflected without the edge, 3 reflected with it. A volume keeps the depth
// slices of each channel slice together. kValueBits holds the float value's bits, or with QUANT_TENSOR
// its byte.
#ifdef QUANT_TENSOR
#include "storage_quant.glsl"
QINPUT(0, src);
QOUTPUT(1, dst);
#define READ QLOAD
#define WRITE QSTORE
#else
#include "storage.glsl"
INPUT(0, src);
OUTPUT(1, dst);
#define READ LOAD
#define WRITE STORE
#endif

layout(constant_id = 3) const int kMode = 0;
layout(constant_id = 4) const uint kValueBits = 0;

// {3, I.w, I.h, I.d, slices, plane, 3, PW, PH, PD, slices, padded plane, n, pad left, top, front}.
layout(push_constant) uniform Push { int words[16]; } p;

int fold(int i, int n) {
  if (kMode == 1) return clamp(i, 0, n - 1);
  const int period = kMode == 2 ? 2 * n - 2 : 2 * n;
  if (period <= 0) return 0;
  const int m = ((i % period) + period) % period;
  return m < n ? m : (kMode == 2 ? period - m : period - 1 - m);
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[1], h = p.words[2], d = p.words[3], pw = p.words[7], ph = p.words[8], pd = p.words[9];
  if (at.x >= pw || at.y >= ph || at.z >= pd * p.words[10] * p.words[12]) return;
  const int volume = at.z / pd, z = at.z % pd - p.words[15];
  const int y = at.y - p.words[14], x = at.x - p.words[13];
#ifdef QUANT_TENSOR
  ivec4 v = ivec4(int(kValueBits & 0xFFu));
#else
  vec4 v = vec4(uintBitsToFloat(kValueBits));
#endif
  if (kMode != 0 || (x >= 0 && x < w && y >= 0 && y < h && z >= 0 && z < d))
    v = READ(src, fold(x, w), fold(y, h), volume * d + fold(z, d), w, h);
  WRITE(dst, at.x, at.y, at.z, pw, ph, v);
}
