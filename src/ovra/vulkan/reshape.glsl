// A tensor read in another shape: every output element takes the input element at the same place
// of the dense n, c, h, w order. Each invocation writes one output slice of one pixel. The including
// program names the push words of both shapes (IW, IH, IC, IN, TW, TH, TC, TN) and their count, and
// QUANT_TENSOR for 8-bit tensors, whose bytes move as they are.
#extension GL_GOOGLE_include_directive : require
#include "storage_moved.glsl"

INPUT(0, src);
OUTPUT(1, dst);

layout(push_constant) uniform Push { uint words[PUSH_WORDS]; } p;

void main() {
  const uvec3 at = gl_GlobalInvocationID;
  const uint iw = p.words[IW], ih = p.words[IH], ic = p.words[IC];
  const uint tw = p.words[TW], th = p.words[TH], tc = p.words[TC], tn = p.words[TN];
  const uint outSlices = (tc + 3u) / 4u, inSlices = (ic + 3u) / 4u;
  if (at.x >= tw || at.y >= th || at.z >= outSlices * tn) return;
  const uint batch = at.z / outSlices;
  vec4 v = vec4(0.0);
  for (uint k = 0u; k < 4u; ++k) {
    const uint c = (at.z % outSlices) * 4u + k;
    if (c >= tc) break;
    const uint j = ((batch * tc + c) * th + at.y) * tw + at.x;
    const uint x = j % iw, y = (j / iw) % ih, ci = (j / (iw * ih)) % ic, b = j / (iw * ih * ic);
    v[k] = LOAD(src, int(x), int(y), int(b * inSlices + ci / 4u), int(iw), int(ih))[ci % 4u];
  }
  STORE(dst, int(at.x), int(at.y), int(at.z), int(tw), int(th), v);
}
