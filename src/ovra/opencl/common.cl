// Storage of the engine's tensors, chosen by the build: IMAGE 1 keeps each channel plane in a 3-D
// RGBA image with four consecutive elements of a row in a texel; IMAGE 0 keeps the planes in a buffer
// as pitched rows. HALF 1 stores half floats (read and written through vload_half and vstore_half,
// or half images), HALF 0 floats. Arithmetic is always in float. A tensor travels as its object and
// its geometry: (w, h, row pitch, slice pitch) in elements.
//
// Every kernel writes four consecutive elements of one row: work-item (i, y, k) covers x = 4i .. 4i + 3
// of row y of plane k (k = batch x channels + channel).

#if IMAGE
#pragma OPENCL EXTENSION cl_khr_3d_image_writes : enable
#define SRC __read_only image3d_t
#define DST __write_only image3d_t
#define SRC_F __read_only image3d_t
#define DST_F __write_only image3d_t
#define SRC_H __read_only image3d_t
#define DST_H __write_only image3d_t
#define SRC_U8 __read_only image3d_t
#define SRC_U16 __read_only image3d_t
#define DST_U8 __write_only image3d_t
#define DST_U16 __write_only image3d_t
#else
#if HALF
#define SRC __global const half*
#define DST __global half*
#else
#define SRC __global const float*
#define DST __global float*
#endif
#define SRC_F __global const float*
#define DST_F __global float*
#define SRC_H __global const half*
#define DST_H __global half*
#define SRC_U8 __global const uchar*
#define SRC_U16 __global const ushort*
#define DST_U8 __global uchar*
#define DST_U16 __global ushort*
#endif

__constant sampler_t kSampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;

#if IMAGE
#define LOAD(t, g, x, y, k) loadImage(t, x, y, k)
#define LOAD_F(t, g, x, y, k) loadImage(t, x, y, k)
float loadImage(__read_only image3d_t t, int x, int y, int k) {
  const float4 v = read_imagef(t, kSampler, (int4)(x >> 2, y, k, 0));
  const int r = x & 3;
  return r == 0 ? v.x : r == 1 ? v.y : r == 2 ? v.z : v.w;
}
#define LOAD_U8(t, g, x, y, k) loadImageU8(t, x, y, k)
float loadImageU8(__read_only image3d_t t, int x, int y, int k) {
  const uint4 v = read_imageui(t, kSampler, (int4)(x >> 2, y, k, 0));
  const int r = x & 3;
  return (float)(r == 0 ? v.x : r == 1 ? v.y : r == 2 ? v.z : v.w);
}
#define LOAD_H(t, g, x, y, k) loadImage(t, x, y, k)
#define LOAD_U16(t, g, x, y, k) loadImageU8(t, x, y, k)
#define STORE4(t, g, x, y, k, v) write_imagef(t, (int4)((x) >> 2, y, k, 0), v)
#define STORE4_F(t, g, x, y, k, v) write_imagef(t, (int4)((x) >> 2, y, k, 0), v)
#define STORE4_H(t, g, x, y, k, v) write_imagef(t, (int4)((x) >> 2, y, k, 0), v)
// Integers saturate and truncate toward zero (NaN gives 0), as the engine's CPU edges do.
#define STORE4_U8(t, g, x, y, k, v) write_imageui(t, (int4)((x) >> 2, y, k, 0), convert_uint4(convert_uchar4_sat(v)))
#define STORE4_U16(t, g, x, y, k, v) \
  write_imageui(t, (int4)((x) >> 2, y, k, 0), convert_uint4(convert_ushort4_sat(v)))
#else
#if HALF
#define LOAD(t, g, px, py, pk) vload_half((size_t)(pk) * (g).w + (size_t)(py) * (g).z + (px), t)
#define STORE1(t, i, v) vstore_half(v, i, t)
#else
#define LOAD(t, g, px, py, pk) (t)[(size_t)(pk) * (g).w + (size_t)(py) * (g).z + (px)]
#define STORE1(t, i, v) ((t)[i] = (v))
#endif
#define LOAD_F(t, g, px, py, pk) (t)[(size_t)(pk) * (g).w + (size_t)(py) * (g).z + (px)]
#define LOAD_H(t, g, px, py, pk) vload_half((size_t)(pk) * (g).w + (size_t)(py) * (g).z + (px), t)
#define LOAD_U8(t, g, px, py, pk) (float)(t)[(size_t)(pk) * (g).w + (size_t)(py) * (g).z + (px)]
#define LOAD_U16(t, g, px, py, pk) LOAD_U8(t, g, px, py, pk)
#define STORE1_F(t, i, v) ((t)[i] = (v))
#define STORE1_H(t, i, v) vstore_half(v, i, t)
// Integers saturate and truncate toward zero (NaN gives 0), as the engine's CPU edges do.
#define STORE1_U8(t, i, v) ((t)[i] = convert_uchar_sat(v))
#define STORE1_U16(t, i, v) ((t)[i] = convert_ushort_sat(v))
// Only the elements inside the row are written; the pitch padding stays zero.
#define STORE4_WITH(store, t, g, px, py, pk, pv)                              \
  do {                                                                        \
    const size_t at_ = (size_t)(pk) * (g).w + (size_t)(py) * (g).z + (px);    \
    const float4 v_ = (pv);                                                   \
    store(t, at_, v_.x);                                                      \
    if ((px) + 1 < (g).x) store(t, at_ + 1, v_.y);                            \
    if ((px) + 2 < (g).x) store(t, at_ + 2, v_.z);                            \
    if ((px) + 3 < (g).x) store(t, at_ + 3, v_.w);                            \
  } while (0)
#define STORE4(t, g, px, py, pk, pv) STORE4_WITH(STORE1, t, g, px, py, pk, pv)
#define STORE4_F(t, g, px, py, pk, pv) STORE4_WITH(STORE1_F, t, g, px, py, pk, pv)
#define STORE4_H(t, g, px, py, pk, pv) STORE4_WITH(STORE1_H, t, g, px, py, pk, pv)
#define STORE4_U8(t, g, px, py, pk, pv) STORE4_WITH(STORE1_U8, t, g, px, py, pk, pv)
#define STORE4_U16(t, g, px, py, pk, pv) STORE4_WITH(STORE1_U16, t, g, px, py, pk, pv)
#endif

// Four consecutive elements of a row through `load` (LOAD, LOAD_F or LOAD_U8); lanes at or past
// `w` are zero.
#define LOAD4_WITH(load, t, g, px, py, pk, w)                                                       \
  (float4)(load(t, g, px, py, pk), (px) + 1 < (w) ? load(t, g, (px) + 1, py, pk) : 0.0f,            \
           (px) + 2 < (w) ? load(t, g, (px) + 2, py, pk) : 0.0f, (px) + 3 < (w) ? load(t, g, (px) + 3, py, pk) : 0.0f)

// Value i of a weight tensor (weights, bias, a held operand), which the kernels read packed: floats,
// or halves when `halves` is set (half constants, and integer weights converted at create).
#define WEIGHT(t, i, halves) ((halves) ? vload_half((size_t)(i), (__global const half*)(t)) : (t)[i])

// Lanes past the row's end are zero, so that image texels hold nothing beyond the tensor.
float4 keepInside(float4 v, int x, int w) {
  return (float4)(v.x, x + 1 < w ? v.y : 0.0f, x + 2 < w ? v.z : 0.0f, x + 3 < w ? v.w : 0.0f);
}

// The work-item's first element; false for items past the output.
#define ITEM(g)                          \
  const int x0 = get_global_id(0) * 4;   \
  const int y = get_global_id(1);        \
  const int k = get_global_id(2);        \
  if (x0 >= (g).x || y >= (g).y) return;

// The sum (or, where `largest` is set, the largest) of the values v of the `width` items of a
// work-group, width a power of two of at most 256, returned to every item. `partial` holds one
// value per item; every item must call, and the array is free again on return.
float groupReduce(__local float* partial, float v, int largest) {
  const int lane = get_local_id(0), width = get_local_size(0);
  partial[lane] = v;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int step = width / 2; step > 0; step /= 2) {
    if (lane < step)
      partial[lane] = largest ? fmax(partial[lane], partial[lane + step]) : partial[lane] + partial[lane + step];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float r = partial[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  return r;
}
