// Calmora's GPU pre- and post-processing (see gpu_stage.h for the arithmetic).
//
// The kernels take the arguments the host fixes and no more. What they need beyond them is the stage's
// own for its whole life and is built into the program: QUAD_CELLS, the cell layout of the kernels that
// are given no quad flag, and BLOCK_COLUMNS, the block's width that an image tensor's last texel is cut
// at. The padded image has an even number of rows and columns, so the 2 x 2 items of the whole-image
// kernels cover it exactly.
#ifndef QUAD_CELLS
#define QUAD_CELLS 0
#endif
#ifndef BLOCK_COLUMNS
#define BLOCK_COLUMNS 0
#endif

// The pixel offset of cell j along one axis: 2 j, or for quad cells 1 then 3 pixels apart.
int cellAt(int j, int quad) { return quad ? (j >> 1) * 4 + (j & 1) : 2 * j; }
// The offset of channel c's sample from its cell's first sample.
int2 channelAt(int c, int quad) {
  const int step = quad ? 2 : 1;
  return (int2)((c & 1) * step, (c >> 1) * step);
}
// The channel of pixel (x, y).
int channelOf(int x, int y, int quad) {
  return quad ? (((y >> 1) & 1) << 1) | ((x >> 1) & 1) : ((y & 1) << 1) | (x & 1);
}
int pick4i(int4 v, int c) { return c == 0 ? v.x : c == 1 ? v.y : c == 2 ? v.z : v.w; }
float pick4f(float4 v, int c) { return c == 0 ? v.x : c == 1 ? v.y : c == 2 ? v.z : v.w; }

// A sample of the input image: with `neg` the samples are signed and negatives read as 0.
uint sampleOf(__global const ushort* image, size_t at, int neg) {
  const ushort v = image[at];
  return neg && v >= 0x8000 ? 0u : (uint)v;
}

// Whole image, four pixels (2 x 2) per item: v' = min(trunc(v x g), maxIn), g in 10 fraction bits.
void proc0(__global ushort* image, int columns, int4 gains, int maxIn, int quad, int neg) {
  const int j = get_global_id(0), i = get_global_id(1);
  for (int d = 0; d < 4; ++d) {
    const int x = 2 * j + (d & 1), y = 2 * i + (d >> 1);
    if (x >= columns) continue;
    const size_t at = (size_t)y * columns + x;
    const ulong scaled = ((ulong)sampleOf(image, at, neg) * (ulong)pick4i(gains, channelOf(x, y, quad))) >> 10;
    image[at] = (ushort)min(scaled, (ulong)maxIn);
  }
}

// The net's value of cell (j, i) of channel c: pow(v' / maxIn, 1 / 2.2).
float forwardCurve(__global const ushort* image, int columns, int rowOrigin, int columnOrigin, float low,
                   float maxIn, int one, int quad, int i, int j, int c) {
  const int2 d = channelAt(c, quad);
  const int x = cellAt(columnOrigin + j, quad) + d.x, y = cellAt(rowOrigin + i, quad) + d.y;
  const float v = fmax((float)image[(size_t)y * columns + x], low);
  return one * pow(v / maxIn, 1.0f / 2.2f);
}

// The tile's cells into the net's four input planes, an item per cell. The net's tensors are pitched
// buffers, or 3-D images (TENSOR_IMAGE) of four consecutive cells of a row per texel: a texel is written
// whole, so the item of its first cell fills it, the texel's cells past the block's columns get 0, and
// the other three items have nothing to do.
#ifdef TENSOR_IMAGE
#define INPUT __write_only image3d_t
void proc1(__global const ushort* image, int columns, INPUT input, int rowPitch, int slicePitch, int rowOrigin,
           int columnOrigin, float low, float maxIn, int one, int quad) {
  const int blockColumns = BLOCK_COLUMNS;
  const int j0 = get_global_id(0), i = get_global_id(1);
  if (j0 % 4 != 0) return;
  for (int c = 0; c < 4; ++c) {
    float v[4];
    for (int k = 0; k < 4; ++k)
      v[k] = j0 + k < blockColumns
                 ? forwardCurve(image, columns, rowOrigin, columnOrigin, low, maxIn, one, quad, i, j0 + k, c)
                 : 0.0f;
    write_imagef(input, (int4)(j0 / 4, i, c, 0), (float4)(v[0], v[1], v[2], v[3]));
  }
}
#else
#define INPUT __global float*
void proc1(__global const ushort* image, int columns, INPUT input, int rowPitch, int slicePitch, int rowOrigin,
           int columnOrigin, float low, float maxIn, int one, int quad) {
  const int j = get_global_id(0), i = get_global_id(1);
  for (int c = 0; c < 4; ++c)
    input[(size_t)c * slicePitch + (size_t)i * rowPitch + j] =
        forwardCurve(image, columns, rowOrigin, columnOrigin, low, maxIn, one, quad, i, j, c);
}
#endif

#ifdef TENSOR_IMAGE
#define OUTPUT __read_only image3d_t
float outputAt(OUTPUT output, int rowPitch, int slicePitch, int i, int j, int c) {
  const sampler_t exact = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE | CLK_FILTER_NEAREST;
  const float4 t = read_imagef(output, exact, (int4)(j / 4, i, c, 0));
  const int k = j % 4;
  return k == 0 ? t.x : k == 1 ? t.y : k == 2 ? t.z : t.w;
}
#else
#define OUTPUT __global const float*
float outputAt(OUTPUT output, int rowPitch, int slicePitch, int i, int j, int c) {
  return output[(size_t)c * slicePitch + (size_t)i * rowPitch + j];
}
#endif

// The crop window's cells from the net's output planes, with the cell's noise:
// maxOut x pow(trunc(clamp(out + noise, 0, 1) x 65535) / 65535, 2.2).
void proc2(OUTPUT output, int rowPitch, int slicePitch, __global const float* noise, int blockColumns,
           __global ushort* image, int columns, int rowOrigin, int columnOrigin, float low, float maxOut, int top,
           int bottom, int left, int right, int one, int addNoise, int quad) {
  const int j = left + get_global_id(0), i = top + get_global_id(1);
  if (j >= right || i >= bottom) return;
  const float n = addNoise ? noise[i * blockColumns + j] : 0.0f;
  for (int c = 0; c < 4; ++c) {
    const float x = clamp(one * outputAt(output, rowPitch, slicePitch, i, j, c) + n, low, 1.0f);
    const float k = (float)(int)(x * 65535.0f) / 65535.0f;
    const float w = maxOut * pow(k, 2.2f);
    const int2 d = channelAt(c, quad);
    image[(size_t)(cellAt(rowOrigin + i, quad) + d.y) * columns + cellAt(columnOrigin + j, quad) + d.x] =
        (ushort)min((int)w, 65535);
  }
}

// Whole image after the last tile: w' = min(trunc(w / g), maxOut).
void proc3(__global const ushort* src, int srcColumns, __global ushort* dst, int columns, int maxOut,
           float4 gains, int quad) {
  const int j = get_global_id(0), i = get_global_id(1);
  for (int d = 0; d < 4; ++d) {
    const int x = 2 * j + (d & 1), y = 2 * i + (d >> 1);
    if (x >= columns) continue;
    const float g = pick4f(gains, channelOf(x, y, quad));
    dst[(size_t)y * columns + x] = (ushort)min((int)(src[(size_t)y * srcColumns + x] / g), maxOut);
  }
}

// The tile read and the tile write, as kernels NAME whose cells follow CELLS (0, or the quad form).
#define PROC1_KERNEL(NAME, CELLS)                                                                           \
  __kernel void NAME(__global const ushort* image, int columns, INPUT input, int rowPitch, int slicePitch, \
                     int rowOrigin, int columnOrigin, float low, float maxIn, int one, int quad) {         \
    proc1(image, columns, input, rowPitch, slicePitch, rowOrigin, columnOrigin, low, maxIn, one, CELLS);   \
  }
#define PROC2_KERNEL(NAME, CELLS)                                                                          \
  __kernel void NAME(OUTPUT output, int rowPitch, int slicePitch, __global const float* noise,            \
                     int blockColumns, __global ushort* image, int columns, int rowOrigin, int columnOrigin, \
                     float low, float maxOut, int top, int bottom, int left, int right, int one,          \
                     int addNoise) {                                                                      \
    proc2(output, rowPitch, slicePitch, noise, blockColumns, image, columns, rowOrigin, columnOrigin, low, \
          maxOut, top, bottom, left, right, one, addNoise, CELLS);                                        \
  }

// The stage's eight kernels, and the same eight for signed input (NEG _neg): the quad kernels follow
// their quad flag or QUAD_CELLS, the others take 2 x 2 cells whatever the flag says.
#define STAGE_KERNELS(NEG, neg)                                                                              \
  __kernel void Proc0Kernel##NEG##_w2h2d1c1n1(__global ushort* image, int columns, int4 gains, int maxIn,   \
                                              int quad) {                                                   \
    proc0(image, columns, gains, maxIn, 0, neg);                                                             \
  }                                                                                                          \
  __kernel void Proc0QuadKernel##NEG##_w2h2d1c1n1(__global ushort* image, int columns, int4 gains,          \
                                                  int maxIn, int quad) {                                    \
    proc0(image, columns, gains, maxIn, quad, neg);                                                          \
  }                                                                                                          \
  PROC1_KERNEL(Proc1Kernel##NEG##_w1h1d1c1n1, 0)                                                             \
  PROC1_KERNEL(Proc1QuadKernel##NEG##_w2h2d1c1n1, quad)                                                      \
  PROC2_KERNEL(Proc2Kernel##NEG##_w1h1d1c1n1, 0)                                                             \
  PROC2_KERNEL(Proc2QuadKernel##NEG##_w1h1d1c1n1, QUAD_CELLS)                                                \
  __kernel void Proc3Kernel##NEG##_w2h2d1c1n1(__global const ushort* src, int srcColumns,                   \
                                              __global ushort* dst, int columns, int maxOut, float4 gains) { \
    proc3(src, srcColumns, dst, columns, maxOut, gains, 0);                                                  \
  }                                                                                                          \
  __kernel void Proc3QuadKernel##NEG##_w2h2d1c1n1(__global const ushort* src, int srcColumns,               \
                                                  __global ushort* dst, int columns, int maxOut,             \
                                                  float4 gains) {                                           \
    proc3(src, srcColumns, dst, columns, maxOut, gains, QUAD_CELLS);                                         \
  }

STAGE_KERNELS(, 0)
STAGE_KERNELS(_neg, 1)
