// Element-type changes between a caller's buffer and a tensor: float to half and back, and bytes to
// the tensor's type.

__kernel void float2half(SRC_F src, DST dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD_F, src, gs, x0, y, k, gd.x));
}

__kernel void half2float(SRC src, DST_F dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4_F(dst, gd, x0, y, k, LOAD4_WITH(LOAD, src, gs, x0, y, k, gd.x));
}

__kernel void uchar2dt(SRC_U8 src, DST dst, int4 gs, int4 gd) {
  ITEM(gd);
  STORE4(dst, gd, x0, y, k, LOAD4_WITH(LOAD_U8, src, gs, x0, y, k, gd.x));
}
