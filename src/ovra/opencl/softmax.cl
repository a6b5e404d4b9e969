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
