// Tensor access shared by every program. A tensor of c channels is ceil(c / 4) slices of four
// channels (batches follow one another as further slices). Image storage: texel (x, y, slice) of a
// 3-D image. Buffer storage: vec4 index (slice * h + y) * w + x, stored as four floats, or as two
// words of packed halves in the half variants.

#if defined(VARIANT_IMAGE) || defined(VARIANT_IMAGE_HALF_SA)
#define IMAGE_STORAGE 1
#endif
#if defined(VARIANT_IMAGE_HALF_SA) || defined(VARIANT_BUFFER_HALF_SA)
#define HALF_DATA 1
#endif

layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;

#ifdef IMAGE_STORAGE
#ifdef HALF_DATA
#define OUT_FORMAT rgba16f
#else
#define OUT_FORMAT rgba32f
#endif
#define INPUT(b, n) layout(binding = b) uniform sampler3D n
#define OUTPUT(b, n) layout(binding = b, OUT_FORMAT) writeonly uniform image3D n
#define LOAD(n, X_, Y_, S_, W_, H_) texelFetch(n, ivec3(X_, Y_, S_), 0)
#define STORE(n, X_, Y_, S_, W_, H_, V_) imageStore(n, ivec3(X_, Y_, S_), V_)
// A tensor that one kernel both reads and writes.
#define INOUT(b, n) layout(binding = b, OUT_FORMAT) uniform image3D n
#define LOAD_RW(n, X_, Y_, S_, W_, H_) imageLoad(n, ivec3(X_, Y_, S_))
#else
#ifdef HALF_DATA
#define INPUT(b, n) layout(binding = b, std430) readonly buffer n##_block { uvec2 n[]; }
#define OUTPUT(b, n) layout(binding = b, std430) writeonly buffer n##_block { uvec2 n[]; }
#define LOAD(n, X_, Y_, S_, W_, H_) \
  vec4(unpackHalf2x16(n[((S_) * (H_) + (Y_)) * (W_) + (X_)].x), unpackHalf2x16(n[((S_) * (H_) + (Y_)) * (W_) + (X_)].y))
#define STORE(n, X_, Y_, S_, W_, H_, V_) \
  n[((S_) * (H_) + (Y_)) * (W_) + (X_)] = uvec2(packHalf2x16((V_).xy), packHalf2x16((V_).zw))
#define INOUT(b, n) layout(binding = b, std430) buffer n##_block { uvec2 n[]; }
#define LOAD_RW LOAD
#else
#define INPUT(b, n) layout(binding = b, std430) readonly buffer n##_block { vec4 n[]; }
#define OUTPUT(b, n) layout(binding = b, std430) writeonly buffer n##_block { vec4 n[]; }
#define LOAD(n, X_, Y_, S_, W_, H_) n[((S_) * (H_) + (Y_)) * (W_) + (X_)]
#define STORE(n, X_, Y_, S_, W_, H_, V_) n[((S_) * (H_) + (Y_)) * (W_) + (X_)] = (V_)
#define INOUT(b, n) layout(binding = b, std430) buffer n##_block { vec4 n[]; }
#define LOAD_RW LOAD
#endif
#endif

// The slices a tensor object holds at w x h texels a slice, for a kernel whose push block does not
// count the batches.
#ifdef IMAGE_STORAGE
#define SLICE_COUNT(n, W_, H_) imageSize(n).z
#else
#define SLICE_COUNT(n, W_, H_) (int(n.length()) / ((W_) * (H_)))
#endif

// Weights and other constants: a plain float array in buffer storage, a 1-D RGBA image of vec4s in
// image storage (four consecutive values per texel).
#ifdef IMAGE_STORAGE
#define CONSTANTS(b, n) layout(binding = b) uniform sampler1D n
#define CONST4(n, I_) texelFetch(n, int(I_), 0)
#else
#define CONSTANTS(b, n) layout(binding = b, std430) readonly buffer n##_block { vec4 n[]; }
#define CONST4(n, I_) n[I_]
#endif

// Weights in the runtime's weight form. Image storage: a 3-D image whose texels, x fastest, then y,
// then z, are the vec4s of the packed array in order; buffer storage: the vec4s themselves. WEIGHT4
// takes the vec4's index in the packed array.
#ifdef IMAGE_STORAGE
#define WEIGHTS(b, n) layout(binding = b) uniform sampler3D n
ivec3 weightTexel(ivec3 size, int i) { return ivec3(i % size.x, (i / size.x) % size.y, i / (size.x * size.y)); }
#define WEIGHT4(n, I_) texelFetch(n, weightTexel(textureSize(n, 0), int(I_)), 0)
#else
#define WEIGHTS(b, n) CONSTANTS(b, n)
#define WEIGHT4(n, I_) CONST4(n, I_)
#endif
