// Element-type changes between a caller's staging object and a tensor, named from the caller's side
// of a net input ("float2half": a float caller of a half tensor) and read the other way round at a
// net output. The tensor's type is the program's.

// Every change of type is one kernel of the same form: each item loads four elements through `load`
// from a source of kind `srcAt` and stores them through `store` into a destination of kind `dstAt`.
#define CONVERSION(name, srcAt, dstAt, load, store)                   \
  __kernel void name(srcAt(0) src, dstAt(1) dst, int4 gs, int4 gd) {  \
    ITEM(gd);                                                          \
    store(dst, gd, x0, y, k, LOAD4_WITH(load, src, gs, x0, y, k, gd.x)); \
  }

// Float and half: in a half program the staging object holds floats, in a float program halves.
#if HALF
CONVERSION(float2half, SRC_F_AT, DST_AT, LOAD_F, STORE4)
CONVERSION(half2float, SRC_AT, DST_F_AT, LOAD, STORE4_F)
#else
CONVERSION(float2half, SRC_AT, DST_H_AT, LOAD, STORE4_H)
CONVERSION(half2float, SRC_H_AT, DST_AT, LOAD_H, STORE4)
#endif

CONVERSION(uchar2dt, SRC_U8_AT, DST_AT, LOAD_U8, STORE4)
CONVERSION(ushort2dt, SRC_U16_AT, DST_AT, LOAD_U16, STORE4)
CONVERSION(dt2uchar, SRC_AT, DST_U8_AT, LOAD, STORE4_U8)
CONVERSION(dt2ushort, SRC_AT, DST_U16_AT, LOAD, STORE4_U16)
