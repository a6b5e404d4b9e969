// 8-bit maximum (method 0) or average (method 1) over windows of the input framed by the pads, or over
// the whole input (GLOBAL_WINDOW); one invocation per output pixel and slice. A maximum takes the input
// positions of its window alone. An average sums the positions of its window that lie inside the
// counted frame (kCount*, none of it past the pads), the frame's positions as the pad byte, and divides
// by their number. The maximum of the bytes is the maximum of their values; either result is
// requantised to the output's scale and zero point, an average's halves upward as the CPU's are.
#extension GL_GOOGLE_include_directive : require
#include "storage_quant.glsl"

layout(constant_id = 3) const int kMethod = 0;
#ifndef GLOBAL_WINDOW
layout(constant_id = 4) const int kW = 2;
layout(constant_id = 5) const int kH = 2;
layout(constant_id = 6) const int kStrideX = 2;
layout(constant_id = 7) const int kStrideY = 2;
#endif
// The pads, the pads an average counts, and the pad byte; a global window takes none.
layout(constant_id = 10) const int kPadLeft = 0;
layout(constant_id = 11) const int kPadTop = 0;
layout(constant_id = 12) const int kCountLeft = 0;
layout(constant_id = 13) const int kCountTop = 0;
layout(constant_id = 14) const int kCountRight = 0;
layout(constant_id = 15) const int kCountBottom = 0;
layout(constant_id = 16) const int kPadByte = 0;

QINPUT(0, src);
QOUTPUT(1, dst);

// {3, w, h, slices of all batches, plane} of the input and of the output, then I.zero point,
// T.zero point, I.scale and T.scale.
layout(push_constant) uniform Push {
  int words[10];
  int inZero, outZero;
  float inScale, outScale;
} p;

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int inW = p.words[1], inH = p.words[2], outW = p.words[6], outH = p.words[7];
  if (at.x >= outW || at.y >= outH || at.z >= p.words[8]) return;
#ifdef GLOBAL_WINDOW
  const int x0 = 0, y0 = 0, x1 = inW, y1 = inH;
#else
  const int xs = at.x * kStrideX - kPadLeft, ys = at.y * kStrideY - kPadTop;
  const int frame = kMethod == 0 ? 0 : 1;
  const int x0 = max(xs, -kCountLeft * frame), x1 = min(xs + kW, inW + kCountRight * frame);
  const int y0 = max(ys, -kCountTop * frame), y1 = min(ys + kH, inH + kCountBottom * frame);
#endif
#ifdef GLOBAL_WINDOW
  const int count = inW * inH;
#else
  // A 3 x 3 stride-1 average divides by 9 wherever its window lies, as the CPU's kernel of that row does.
  const bool ninths = kW == 3 && kH == 3 && kStrideX == 1 && kStrideY == 1;
  const int count = ninths ? 9 : max(x1 - x0, 0) * max(y1 - y0, 0);
#endif
  ivec4 r = ivec4(0);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const bool inside = x >= 0 && x < inW && y >= 0 && y < inH;
      const ivec4 v = inside ? QLOAD(src, x, y, at.z, inW, inH) : ivec4(kPadByte);
      r = kMethod == 0 ? max(r, v) : r + v;
    }
  }
  uvec4 q;
  if (kMethod == 0) {
    for (int k = 0; k < 4; ++k) q[k] = requantise(float(r[k] - p.inZero) * p.inScale, p.outScale, p.outZero);
  } else if (p.inScale == p.outScale) {
    // The mean byte, in integers, moved to the output's zero point.
    const int m = max(count, 1);
    q = uvec4(clamp((2 * r + m) / (2 * m) - p.inZero + p.outZero, 0, 255));
  } else {
    const vec4 steps = vec4(r - count * p.inZero) * (p.inScale / p.outScale) / float(max(count, 1));
    q = uvec4(clamp(ivec4(floor(steps + 0.5)) + p.outZero, 0, 255));
  }
  QSTORE(dst, at.x, at.y, at.z, outW, outH, q);
}
