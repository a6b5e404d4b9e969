// Colour conversion between planar RGB tensors of three channels and 4:2:0 frames held in tensors as
// the engine lays them out, with the arithmetic of the CPU operators: full-range BT.601, in float
// (no rounding and no clamp to RGB; fused products, clamped and truncated to YUV), or in Q16 over
// 8-bit tensors (QUANT_TENSOR). Each invocation covers a 2 x 2 block of pixels of one batch item.
#ifdef QUANT_TENSOR
#include "storage_quant.glsl"
#define SOURCE(b, n) QINPUT(b, n)
#define TARGET(b, n) QOUTPUT(b, n)
#define FETCH(n, X_, Y_, S_, W_, H_) vec4(QLOAD(n, X_, Y_, S_, W_, H_))
#define PUT(n, X_, Y_, S_, W_, H_, V_) QSTORE(n, X_, Y_, S_, W_, H_, uvec4(V_))
#else
#include "storage.glsl"
#define SOURCE(b, n) INPUT(b, n)
#define TARGET(b, n) OUTPUT(b, n)
#define FETCH LOAD
#define PUT STORE
#endif

vec3 yuvToRgb(float y, float u, float v) {
#ifdef QUANT_TENSOR
  const int luma = (int(y) << 16) | 32768, d = int(u) - 128, e = int(v) - 128;
  return vec3(clamp(ivec3(luma + 91881 * e, luma - 22544 * d - 46793 * e, luma + 116130 * d) >> 16, 0, 255));
#else
  const float d = u - 128.0, e = v - 128.0;
  return vec3(y + 1.402 * e, y - (0.34414 * d + 0.71414 * e), y + 1.772 * d);
#endif
}

// Y, U and V of one pixel.
vec3 rgbToYuv(vec3 c) {
  const vec3 yuv = vec3(fma(c.b, 0.114, fma(c.g, 0.587, c.r * 0.299)),
                        fma(c.b, 0.5, fma(c.g, -0.3313, fma(c.r, -0.1687, 128.0))),
                        fma(c.b, -0.0813, fma(c.g, -0.4187, fma(c.r, 0.5, 128.0))));
  return trunc(clamp(yuv, 0.0, 255.0));
}

// Planes R, G, B, or B, G, R when `bgr`.
vec4 planes(vec3 rgb, bool bgr) { return vec4(bgr ? rgb.bgr : rgb, 0.0); }
