// Storage of the engine's tensors, chosen by the build: IMAGE 1 keeps the tensors in images, IMAGE 0
// keeps the planes in buffers as pitched rows. HALF 1 stores half floats (read and written through
// vload_half and vstore_half, or half images), HALF 0 floats. Arithmetic is always in float. A tensor
// travels as its object and its geometry: (w, h, row pitch, slice pitch) in elements.
//
// In image storage each kernel argument has one of three forms, FORM_<argument index> in the build
// (3 when not given): 3 a 3-D RGBA image, each channel plane a slice with four consecutive elements of a
// row in a texel; 2 a 2-D RGBA image (a flat block), plane k in image row k, its rows one after another,
// element (x, y) at texel (y x row pitch + x) / 4; 1 a buffer of pitched rows (a vector block). A
// tensor argument is declared SRC_AT(i) or DST_AT(i), and the loads and stores below are overloaded on
// the form.
//
// Every kernel writes four consecutive elements of one row: work-item (i, y, k) covers x = 4i .. 4i + 3
// of row y of plane k (k = batch x channels + channel).

#if IMAGE
#pragma OPENCL EXTENSION cl_khr_3d_image_writes : enable
#define OVERLOADABLE __attribute__((overloadable))
#if HALF
#define BUFFER_SRC __global const half*
#define BUFFER_DST __global half*
#else
#define BUFFER_SRC __global const float*
#define BUFFER_DST __global float*
#endif
#define FORM_JOIN(a, b) a##b
#define FORM_TYPE(tag, form) FORM_JOIN(tag, form)
#define FORM_AT(tag, i) FORM_TYPE(tag, FORM_JOIN(FORM_, i))
#ifndef FORM_0
#define FORM_0 3
#endif
#ifndef FORM_1
#define FORM_1 3
#endif
#ifndef FORM_2
#define FORM_2 3
#endif
#ifndef FORM_3
#define FORM_3 3
#endif
#ifndef FORM_4
#define FORM_4 3
#endif
#ifndef FORM_5
#define FORM_5 3
#endif
#ifndef FORM_6
#define FORM_6 3
#endif
#ifndef FORM_7
#define FORM_7 3
#endif
// The argument types of each form, by the element type the kernel reads or writes.
#define SRC_FORM_3 __read_only image3d_t
#define SRC_FORM_2 __read_only image2d_t
#define SRC_FORM_1 BUFFER_SRC
#define DST_FORM_3 __write_only image3d_t
#define DST_FORM_2 __write_only image2d_t
#define DST_FORM_1 BUFFER_DST
#define SRC_F_FORM_3 SRC_FORM_3
#define SRC_F_FORM_2 SRC_FORM_2
#define SRC_F_FORM_1 __global const float*
#define DST_F_FORM_3 DST_FORM_3
#define DST_F_FORM_2 DST_FORM_2
#define DST_F_FORM_1 __global float*
#define SRC_H_FORM_3 SRC_FORM_3
#define SRC_H_FORM_2 SRC_FORM_2
#define SRC_H_FORM_1 __global const half*
#define DST_H_FORM_3 DST_FORM_3
#define DST_H_FORM_2 DST_FORM_2
#define DST_H_FORM_1 __global half*
#define SRC_U8_FORM_3 SRC_FORM_3
#define SRC_U8_FORM_2 SRC_FORM_2
#define SRC_U8_FORM_1 __global const uchar*
#define DST_U8_FORM_3 DST_FORM_3
#define DST_U8_FORM_2 DST_FORM_2
#define DST_U8_FORM_1 __global uchar*
#define SRC_U16_FORM_3 SRC_FORM_3
#define SRC_U16_FORM_2 SRC_FORM_2
#define SRC_U16_FORM_1 __global const ushort*
#define DST_U16_FORM_3 DST_FORM_3
#define DST_U16_FORM_2 DST_FORM_2
#define DST_U16_FORM_1 __global ushort*
#define SRC_AT(i) FORM_AT(SRC_FORM_, i)
#define DST_AT(i) FORM_AT(DST_FORM_, i)
#define SRC_F_AT(i) FORM_AT(SRC_F_FORM_, i)
#define DST_F_AT(i) FORM_AT(DST_F_FORM_, i)
#define SRC_H_AT(i) FORM_AT(SRC_H_FORM_, i)
#define DST_H_AT(i) FORM_AT(DST_H_FORM_, i)
#define SRC_U8_AT(i) FORM_AT(SRC_U8_FORM_, i)
#define DST_U8_AT(i) FORM_AT(DST_U8_FORM_, i)
#define SRC_U16_AT(i) FORM_AT(SRC_U16_FORM_, i)
#define DST_U16_AT(i) FORM_AT(DST_U16_FORM_, i)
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
// In buffer storage every argument is a buffer.
#define SRC_AT(i) SRC
#define DST_AT(i) DST
#define SRC_F_AT(i) SRC_F
#define DST_F_AT(i) DST_F
#define SRC_H_AT(i) SRC_H
#define DST_H_AT(i) DST_H
#define SRC_U8_AT(i) SRC_U8
#define DST_U8_AT(i) DST_U8
#define SRC_U16_AT(i) SRC_U16
#define DST_U16_AT(i) DST_U16
#endif

__constant sampler_t kSampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;

#if IMAGE
// Element r of a texel.
float lane(float4 v, int r) { return r == 0 ? v.x : r == 1 ? v.y : r == 2 ? v.z : v.w; }
uint laneBits(uint4 v, int r) { return r == 0 ? v.x : r == 1 ? v.y : r == 2 ? v.z : v.w; }
size_t bufferAt(int4 g, int x, int y, int k) { return (size_t)k * g.w + (size_t)y * g.z + x; }
// The texel of element (x, y) of a flat block's plane k, and its lane: x + y x row pitch.
int2 flatTexel(int4 g, int x, int y, int k) { return (int2)((y * g.z + x) >> 2, k); }
int flatLane(int4 g, int x, int y) { return (y * g.z + x) & 3; }

float OVERLOADABLE loadAt(__read_only image3d_t t, int4 g, int x, int y, int k) {
  return lane(read_imagef(t, kSampler, (int4)(x >> 2, y, k, 0)), x & 3);
}
float OVERLOADABLE loadAt(__read_only image2d_t t, int4 g, int x, int y, int k) {
  return lane(read_imagef(t, kSampler, flatTexel(g, x, y, k)), flatLane(g, x, y));
}
float OVERLOADABLE loadAt(__global const float* t, int4 g, int x, int y, int k) { return t[bufferAt(g, x, y, k)]; }
float OVERLOADABLE loadAt(__global const half* t, int4 g, int x, int y, int k) {
  return vload_half(bufferAt(g, x, y, k), t);
}
float OVERLOADABLE loadBitsAt(__read_only image3d_t t, int4 g, int x, int y, int k) {
  return (float)laneBits(read_imageui(t, kSampler, (int4)(x >> 2, y, k, 0)), x & 3);
}
float OVERLOADABLE loadBitsAt(__read_only image2d_t t, int4 g, int x, int y, int k) {
  return (float)laneBits(read_imageui(t, kSampler, flatTexel(g, x, y, k)), flatLane(g, x, y));
}
float OVERLOADABLE loadBitsAt(__global const uchar* t, int4 g, int x, int y, int k) {
  return (float)t[bufferAt(g, x, y, k)];
}
float OVERLOADABLE loadBitsAt(__global const ushort* t, int4 g, int x, int y, int k) {
  return (float)t[bufferAt(g, x, y, k)];
}
#define LOAD(t, g, x, y, k) loadAt(t, g, x, y, k)
#define LOAD_F(t, g, x, y, k) loadAt(t, g, x, y, k)
#define LOAD_H(t, g, x, y, k) loadAt(t, g, x, y, k)
#define LOAD_U8(t, g, x, y, k) loadBitsAt(t, g, x, y, k)
#define LOAD_U16(t, g, x, y, k) loadBitsAt(t, g, x, y, k)

// A store covers four elements of a row at x, a multiple of 4: one texel of a 3-D image, one of a flat
// block whose row pitch is a multiple of 4 (the others, whose texels hold several rows, are written
// through buffers of their rows), and in a buffer the elements inside the row, the pitch padding
// staying zero.
void OVERLOADABLE store4At(__write_only image3d_t t, int4 g, int x, int y, int k, float4 v) {
  write_imagef(t, (int4)(x >> 2, y, k, 0), v);
}
void OVERLOADABLE store4At(__write_only image2d_t t, int4 g, int x, int y, int k, float4 v) {
  write_imagef(t, flatTexel(g, x, y, k), v);
}
void OVERLOADABLE store4At(__global float* t, int4 g, int x, int y, int k, float4 v) {
  const size_t at = bufferAt(g, x, y, k);
  const float e[4] = {v.x, v.y, v.z, v.w};
  for (int i = 0; i < 4 && x + i < g.x; ++i) t[at + i] = e[i];
}
void OVERLOADABLE store4At(__global half* t, int4 g, int x, int y, int k, float4 v) {
  const size_t at = bufferAt(g, x, y, k);
  const float e[4] = {v.x, v.y, v.z, v.w};
  for (int i = 0; i < 4 && x + i < g.x; ++i) vstore_half(e[i], at + i, t);
}
// Integers saturate and truncate toward zero (NaN gives 0), as the engine's CPU edges do.
#define STORE4_INTEGERS(name, T)                                                            \
  void OVERLOADABLE name(__write_only image3d_t t, int4 g, int x, int y, int k, float4 v) { \
    write_imageui(t, (int4)(x >> 2, y, k, 0), convert_uint4(convert_##T##4_sat(v)));       \
  }                                                                                         \
  void OVERLOADABLE name(__write_only image2d_t t, int4 g, int x, int y, int k, float4 v) { \
    write_imageui(t, flatTexel(g, x, y, k), convert_uint4(convert_##T##4_sat(v)));          \
  }                                                                                         \
  void OVERLOADABLE name(__global T* t, int4 g, int x, int y, int k, float4 v) {            \
    const size_t at = bufferAt(g, x, y, k);                                                 \
    const T##4 e = convert_##T##4_sat(v);                                                   \
    const T l[4] = {e.x, e.y, e.z, e.w};                                                    \
    for (int i = 0; i < 4 && x + i < g.x; ++i) t[at + i] = l[i];                            \
  }
STORE4_INTEGERS(store4U8At, uchar)
STORE4_INTEGERS(store4U16At, ushort)
#define STORE4(t, g, x, y, k, v) store4At(t, g, x, y, k, v)
#define STORE4_F(t, g, x, y, k, v) store4At(t, g, x, y, k, v)
#define STORE4_H(t, g, x, y, k, v) store4At(t, g, x, y, k, v)
#define STORE4_U8(t, g, x, y, k, v) store4U8At(t, g, x, y, k, v)
#define STORE4_U16(t, g, x, y, k, v) store4U16At(t, g, x, y, k, v)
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
