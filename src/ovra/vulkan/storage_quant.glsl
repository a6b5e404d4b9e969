// Access to 8-bit tensors and constants, shared by the quantised programs. A tensor slice holds four
// channel bytes per pixel: one 32-bit word (lowest byte first) at index (slice * h + y) * w + x in
// buffer storage, an RGBA8 unsigned texel (x, y, slice) in image storage. Packed 8-bit weights are
// words of four input channels (buffer: a word array; image: RGBA32 unsigned texels of four words);
// int32 vectors are a word array, or RGBA32 signed texels of four values.
#include "storage.glsl"

#ifdef IMAGE_STORAGE
#define QINPUT(b, n) layout(binding = b) uniform usampler3D n
#define QOUTPUT(b, n) layout(binding = b, rgba8ui) writeonly uniform uimage3D n
#define QLOAD(n, X_, Y_, S_, W_, H_) ivec4(texelFetch(n, ivec3(X_, Y_, S_), 0))
#define QSTORE(n, X_, Y_, S_, W_, H_, V_) imageStore(n, ivec3(X_, Y_, S_), uvec4(V_))
#define QWORDS(b, n) layout(binding = b) uniform usampler3D n
#define QBYTES(b, n) layout(binding = b) uniform usampler3D n
#define QINTS(b, n) layout(binding = b) uniform isampler1D n
#define QINT(n, I_) texelFetch(n, int(I_) / 4, 0)[int(I_) % 4]
#else
#define QINPUT(b, n) layout(binding = b, std430) readonly buffer n##_block { uint n[]; }
#define QOUTPUT(b, n) layout(binding = b, std430) writeonly buffer n##_block { uint n[]; }
#define QLOAD(n, X_, Y_, S_, W_, H_) unpackBytes(n[((S_) * (H_) + (Y_)) * (W_) + (X_)])
#define QSTORE(n, X_, Y_, S_, W_, H_, V_) n[((S_) * (H_) + (Y_)) * (W_) + (X_)] = packBytes(uvec4(V_))
#define QWORDS(b, n) layout(binding = b, std430) readonly buffer n##_block { uint n[]; }
#define QBYTES(b, n) layout(binding = b, std430) readonly buffer n##_block { uint n[]; }
#define QINTS(b, n) layout(binding = b, std430) readonly buffer n##_block { int n[]; }
#define QINT(n, I_) n[I_]
#endif

ivec4 unpackBytes(uint v) { return ivec4(v & 0xFFu, (v >> 8) & 0xFFu, (v >> 16) & 0xFFu, v >> 24); }
uint packBytes(uvec4 b) { return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24); }

// A real value as the byte of a tensor with `scale` and `zero`, rounded to nearest, ties to even.
uint requantise(float real, float scale, int zero) {
  return uint(clamp(int(roundEven(real / scale)) + zero, 0, 255));
}

// An 8-bit tensor that one kernel both reads and writes.
#ifdef IMAGE_STORAGE
#define QINOUT(b, n) layout(binding = b, rgba8ui) uniform uimage3D n
#define QLOAD_RW(n, X_, Y_, S_, W_, H_) ivec4(imageLoad(n, ivec3(X_, Y_, S_)))
#else
#define QINOUT(b, n) layout(binding = b, std430) buffer n##_block { uint n[]; }
#define QLOAD_RW QLOAD
#endif
