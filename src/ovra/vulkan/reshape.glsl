// A tensor read in another shape: every output element takes the input element at the same place
// of the dense n, c, d, h, w order. Each invocation writes one output slice of one pixel of one depth
// slice; a volume keeps the depth slices of each channel slice together. The including program names
// the push words of both shapes (IW, IH, ID, IC, TW, TH, TD, TC, TN) and their count, and QUANT_TENSOR
// for 8-bit tensors, whose bytes move as they are. A depth word of 0 counts as 1.
#extension GL_GOOGLE_include_directive : require
#include "storage_moved.glsl"

INPUT(0, src);
OUTPUT(1, dst);

layout(push_constant) uniform Push { uint words[PUSH_WORDS]; } p;

void main() {
  const uvec3 at = gl_GlobalInvocationID;
  const uint iw = p.words[IW], ih = p.words[IH], id = max(p.words[ID], 1u), ic = p.words[IC];
  const uint tw = p.words[TW], th = p.words[TH], td = max(p.words[TD], 1u), tc = p.words[TC];
  const uint tn = p.words[TN];
  const uint outSlices = (tc + 3u) / 4u, inSlices = (ic + 3u) / 4u;
  if (at.x >= tw || at.y >= th || at.z >= outSlices * td * tn) return;
  const uint z = at.z % td, volume = at.z / td, batch = volume / outSlices, slice = volume % outSlices;
  vec4 v = vec4(0.0);
  for (uint k = 0u; k < 4u; ++k) {
    const uint c = slice * 4u + k;
    if (c >= tc) break;
    const uint j = (((batch * tc + c) * td + z) * th + at.y) * tw + at.x;
    const uint x = j % iw, y = (j / iw) % ih, zi = (j / (iw * ih)) % id;
    const uint ci = (j / (iw * ih * id)) % ic, b = j / (iw * ih * id * ic);
    v[k] = LOAD(src, int(x), int(y), int((b * inSlices + ci / 4u) * id + zi), int(iw), int(ih))[ci % 4u];
  }
  STORE(dst, int(at.x), int(at.y), int(at.z), int(tw), int(th), v);
}
