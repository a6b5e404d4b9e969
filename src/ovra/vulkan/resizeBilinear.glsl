// Bilinear resampling of every channel: source position = ratio x (x + 0.5) - 0.5 with half-pixel
// centres, ratio x x otherwise; the two neighbours are clamped to the input. With QUANT_TENSOR both
// tensors are 8-bit: the input's real values are resampled and requantised, by the four words after
// the stated block {input zero point, output zero point, input scale, output scale}.
#extension GL_GOOGLE_include_directive : require
#ifdef QUANT_TENSOR
#define STATED_WORDS 17
#else
#define STATED_WORDS 13
#endif

layout(constant_id = 3) const int kHalfPixel = 0;

// {w, h, d, c, plane} of the input and of the output (raw channels), the ratios x, y, d as floats,
// the 8-bit tail, then the output's slices of all depths and batches.
layout(push_constant) uniform Push { uint words[STATED_WORDS + 1]; } p;

#define TAIL_WORD 13
#include "real_io.glsl"

// The two source indices and the weight of the second along one axis.
vec3 taps(int o, float ratio, int extent) {
  const float s = kHalfPixel != 0 ? ratio * (float(o) + 0.5) - 0.5 : ratio * float(o);
  const float f = floor(s);
  return vec3(clamp(f, 0.0, float(extent - 1)), clamp(f + 1.0, 0.0, float(extent - 1)), s - f);
}

// Bilinear over one depth slice of the input.
vec4 planeAt(vec3 tx, vec3 ty, int layer, int inW, int inH) {
  const vec4 a = valueAt(int(tx.x), int(ty.x), layer, inW, inH), b = valueAt(int(tx.y), int(ty.x), layer, inW, inH);
  const vec4 c = valueAt(int(tx.x), int(ty.y), layer, inW, inH), d = valueAt(int(tx.y), int(ty.y), layer, inW, inH);
  const vec4 top = a + (b - a) * tx.z, bottom = c + (d - c) * tx.z;
  return top + (bottom - top) * ty.z;
}

// A volume keeps the depth slices of each channel slice together; its depth slices blend like rows.
void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = int(p.words[0]), inH = int(p.words[1]), outW = int(p.words[5]), outH = int(p.words[6]);
  const int inD = max(int(p.words[2]), 1), outD = max(int(p.words[7]), 1);
  if (at.x >= outW || at.y >= outH || at.z >= int(p.words[STATED_WORDS])) return;
  const vec3 tx = taps(at.x, uintBitsToFloat(p.words[10]), inW);
  const vec3 ty = taps(at.y, uintBitsToFloat(p.words[11]), inH);
  const int volume = at.z / outD;
  vec4 r;
  if (inD == 1) {
    r = planeAt(tx, ty, volume, inW, inH);
  } else {
    const vec3 tz = taps(at.z % outD, uintBitsToFloat(p.words[12]), inD);
    const vec4 near = planeAt(tx, ty, volume * inD + int(tz.x), inW, inH);
    const vec4 far = planeAt(tx, ty, volume * inD + int(tz.y), inW, inH);
    r = near + (far - near) * tz.z;
  }
  storeValue(at.x, at.y, at.z, outW, outH, r);
}
