// Softmax along the channels (axis 1), down the columns (2: along h) or along the rows (3: along w)
// of each batch item.
// p: channels, axis.

__kernel void softmax(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd, int4 p) {
  ITEM(gd);
  const int channels = p.x, axis = p.y;
  const int n = k / channels, c = k % channels;
  float r[4];
  for (int j = 0; j < 4; ++j) {
    const int x = min(x0 + j, gd.x - 1);
    const int count = axis == 1 ? channels : axis == 3 ? gs.x : gs.y;
    float m = -INFINITY;
    for (int i = 0; i < count; ++i) {
      const float e = axis == 1 ? LOAD(src, gs, x, y, n * channels + i) : axis == 3 ? LOAD(src, gs, i, y, k)
                                                                                    : LOAD(src, gs, x, i, k);
      m = fmax(m, e);
    }
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
      const float e = axis == 1 ? LOAD(src, gs, x, y, n * channels + i) : axis == 3 ? LOAD(src, gs, i, y, k)
                                                                                    : LOAD(src, gs, x, i, k);
      sum += exp(e - m);
    }
    r[j] = exp(LOAD(src, gs, x, y, k) - m) / sum;
  }
  STORE4(dst, gd, x0, y, k, keepInside((float4)(r[0], r[1], r[2], r[3]), x0, gd.x));
}

// Softmax along each row, one work-group per row y of plane k: its items take every G-th element
// for the row's largest value and the sum of the exponentials, which they combine in local memory,
// then write every G-th group of four elements.
__kernel void softmax_row_reduce(SRC_AT(0) src, DST_AT(1) dst, int4 gs, int4 gd) {
  __local float partial[256];
  const int lane = get_local_id(0), width = get_local_size(0);
  const int y = get_global_id(1), k = get_global_id(2);
  float m = -INFINITY;
  for (int x = lane; x < gs.x; x += width) m = fmax(m, LOAD(src, gs, x, y, k));
  m = groupReduce(partial, m, 1);
  float sum = 0.0f;
  for (int x = lane; x < gs.x; x += width) sum += exp(LOAD(src, gs, x, y, k) - m);
  sum = groupReduce(partial, sum, 0);
  for (int x0 = lane * 4; x0 < gd.x; x0 += width * 4) {
    const float4 e = LOAD4_WITH(LOAD, src, gs, x0, y, k, gs.x);
    STORE4(dst, gd, x0, y, k, keepInside(exp(e - m) / sum, x0, gd.x));
  }
}
