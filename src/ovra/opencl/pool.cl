// Maximum and average pooling over a window of a plane or of a volume (the whole of it for global
// pooling). An average divides by the window's positions inside the input widened by the counted
// pads, which pad positions join as zeros.
// p: kernel w, kernel h, stride x, stride y, pad left, pad top, method (0 maximum, 1 average), then
//    the counted pads left, top, right, bottom, and 1 where an average is left as the sum.
// q: kernel d, stride d, pad front, the counted pads front and back, input d, output d (all 1 or 0
//    for planes). Output plane k is slice k mod (output d) of volume k / (output d).

__kernel void pool(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int16 p, int8 q) {
  ITEM(gd);
  const int volume = k / q.s6, zs = (k % q.s6) * q.s1 - q.s2;
  const int ze = min(zs + q.s0, q.s5);
  const int depthCounted = min(zs + q.s0, q.s5 + q.s4) - max(zs, -q.s3);
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int xs = (x0 + j) * p.s2 - p.s4, ys = y * p.s3 - p.s5;
    const int xe = min(xs + p.s0, gs.x), ye = min(ys + p.s1, gs.y);
    float acc = p.s6 ? 0.0f : -INFINITY;
    for (int iz = max(zs, 0); iz < ze; ++iz)
      for (int iy = max(ys, 0); iy < ye; ++iy)
        for (int ix = max(xs, 0); ix < xe; ++ix) {
          const float e = LOAD(src, gs, ix, iy, volume * q.s5 + iz);
          acc = p.s6 ? acc + e : fmax(acc, e);
        }
    const int counted = depthCounted * (min(ys + p.s1, gs.y + p.sa) - max(ys, -p.s8)) *
                        (min(xs + p.s0, gs.x + p.s9) - max(xs, -p.s7));
    r[j] = p.s6 && !p.sb ? (counted > 0 ? acc / counted : 0.0f) : acc;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Maximum, average or sum over the whole of each volume of p.z slices (a plane for p.z 1): one
// work-group per output plane k, its items taking every G-th element, their parts then combined in
// local memory. The value lands in element 0 of row 0 of plane k.
// p: method (0 maximum, 1 average), 1 where an average is left as the sum, slices per volume.
__kernel void global_pool(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  __local float partial[256];
  const int lane = get_local_id(0), width = get_local_size(0), k = get_global_id(1);
  const int slices = max(p.z, 1), plane = gs.x * gs.y, count = slices * plane;
  float acc = p.x ? 0.0f : -INFINITY;
  for (int i = lane; i < count; i += width) {
    const int at = i % plane;
    const float e = LOAD(src, gs, at % gs.x, at / gs.x, k * slices + i / plane);
    acc = p.x ? acc + e : fmax(acc, e);
  }
  acc = groupReduce(partial, acc, !p.x);
  if (lane != 0) return;
  const float r = p.x && !p.y ? acc / count : acc;
  STORE4(dst, gd, 0, 0, k, (float4)(r, 0.0f, 0.0f, 0.0f));
}
