// GridSample: output (x, y) of every slice samples its batch item's input at the grid's point (x, y),
// a pair of coordinates in [-1, 1] (a grid of one item serves every item). kMode 0 bilinear, 1 nearest
// (halves to even); kPadding 0 zeros outside the input, 1 border, 2 reflection at the end centres
// (aligned corners) or edges; kAlign puts -1 and 1 at the centres of the end elements, else at their
// outer edges. The grid is the layer's constant, a vector of values ((item x T.h + y) x T.w + x) x 2
// and the next, or with GRID_INPUT the layer's second input, a tensor (items, T.h, T.w, 2). The
// programs "gridsample" and "gridsample_grid_input" include this.
#include "storage.glsl"

layout(constant_id = 3) const int kPadding = 0;
layout(constant_id = 4) const int kAlign = 0;
layout(constant_id = 5) const int kMode = 0;

INPUT(0, src);
OUTPUT(1, dst);
#ifdef GRID_INPUT
INPUT(2, grid);
#else
CONSTANTS(2, grid);
#endif

// {w, h, slices} of the input and of the output, the slices of all batches, the grid's items.
layout(push_constant) uniform Push { int words[8]; } p;

// The source coordinate of grid value g along an axis of n elements.
float coordinate(float g, int n) {
  float c = kAlign != 0 ? (g + 1.0) * 0.5 * float(n - 1) : ((g + 1.0) * float(n) - 1.0) * 0.5;
  if (kPadding == 2) {
    const float lo = kAlign != 0 ? 0.0 : -0.5, span = kAlign != 0 ? float(n - 1) : float(n);
    if (span <= 0.0) return 0.0;
    float t = abs(c - lo);
    const float flips = floor(t / span);
    t -= flips * span;
    c = (int(flips) & 1) != 0 ? lo + span - t : lo + t;
  }
  if (kPadding >= 1) c = clamp(c, 0.0, float(n - 1));
  return c;
}

// Zero outside the plane.
vec4 tap(int x, int y, int z) {
  const int w = p.words[0], h = p.words[1];
  return x >= 0 && y >= 0 && x < w && y < h ? LOAD(src, x, y, z, w, h) : vec4(0.0);
}

// Coordinate k of the point (x, y) of grid item `item`.
float gridValue(int item, int y, int x, int k) {
#ifdef GRID_INPUT
  // Channel y, row x, column k of the tensor.
  const int slices = (p.words[4] + 3) / 4;
  return LOAD(grid, k, x, item * slices + y / 4, 2, p.words[3])[y % 4];
#else
  const int i = ((item * p.words[4] + y) * p.words[3] + x) * 2 + k;
  return CONST4(grid, i / 4)[i % 4];
#endif
}

void main() {
  const ivec3 at = ivec3(gl_GlobalInvocationID);
  const int w = p.words[3], h = p.words[4];
  if (at.x >= w || at.y >= h || at.z >= p.words[6]) return;
  const int item = p.words[7] == 1 ? 0 : at.z / p.words[5];
  const float sx = coordinate(gridValue(item, at.y, at.x, 0), p.words[0]);
  const float sy = coordinate(gridValue(item, at.y, at.x, 1), p.words[1]);
  vec4 r;
  if (kMode == 1) {
    r = tap(int(roundEven(sx)), int(roundEven(sy)), at.z);
  } else {
    const float fx = floor(sx), fy = floor(sy), tx = sx - fx, ty = sy - fy;
    const int ix = int(fx), iy = int(fy);
    const vec4 top = mix(tap(ix, iy, at.z), tap(ix + 1, iy, at.z), tx);
    const vec4 bottom = mix(tap(ix, iy + 1, at.z), tap(ix + 1, iy + 1, at.z), tx);
    r = mix(top, bottom, ty);
  }
  STORE(dst, at.x, at.y, at.z, w, h, r);
}
