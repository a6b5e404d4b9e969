// Element-type changes between a caller's staging object and a tensor, named from the caller's side
// of a net input ("float2half": a float caller of a half tensor) and read the other way round at a
// net output. The tensor's type is the program's.

// Float and half: in a half program the staging object holds floats, in a float program halves.
#if HALF
__kernel void float2half(SRC_F_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD_F, src, gs, x0, y, k, gd.x));
}

__kernel void half2float(SRC_AT(0) src, DST_F_AT(1) dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4_F(dst, gd, x0, y, k, LOAD4_WITH(LOAD, src, gs, x0, y, k, gd.x));
}
#else
__kernel void float2half(SRC_AT(0) src, DST_H_AT(1) dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4_H(dst, gd, x0, y, k, LOAD4_WITH(LOAD, src, gs, x0, y, k, gd.x));
}

__kernel void half2float(SRC_H_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD_H, src, gs, x0, y, k, gd.x));
}
#endif

__kernel void uchar2dt(SRC_U8_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD_U8, src, gs, x0, y, k, gd.x));
}

__kernel void ushort2dt(SRC_U16_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD_U16, src, gs, x0, y, k, gd.x));
}

__kernel void dt2uchar(SRC_AT(0) src, DST_U8_AT(1) dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4_U8(dst, gd, x0, y, k, LOAD4_WITH(LOAD, src, gs, x0, y, k, gd.x));
}

__kernel void dt2ushort(SRC_AT(0) src, DST_U16_AT(1) dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4_U16(dst, gd, x0, y, k, LOAD4_WITH(LOAD, src, gs, x0, y, k, gd.x));
}
