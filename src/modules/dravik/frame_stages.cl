// The frame stages on OpenCL: the same arithmetic, in the same order, as frame_kernels.cpp.
#pragma OPENCL FP_CONTRACT OFF

inline int round_sat(float v) { return convert_int_sat_rte(v); }

// One work item per half-size cell: the gains of its four phases from the packed grid, whose node
// (r, c) holds the four phase values side by side.
__kernel void Knl_lenshade(__global const float* table, int tablecols, __global short* lscbuf, int lscbuf_step,
                           int cols, int rows, float xmul, float ymul, int border_x, int border_y) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= cols || y >= rows) return;
  const int tcols = tablecols / 4;
  const float gx = (float)(x + border_x) * xmul, gy = (float)(y + border_y) * ymul;
  const int x0 = min((int)gx, tcols - 1), y0 = (int)gy;
  const int x1 = min(x0 + 1, tcols - 1);
  const float fx = gx - (float)x0, fy = gy - (float)y0;
  // The grid's height is not an argument: the last node row is reached only with fy = 0, where the
  // row below it weighs nothing and is not read.
  __global const float* r0 = table + y0 * tablecols;
  __global const float* r1 = table + (y0 + (fy > 0.0f ? 1 : 0)) * tablecols;
  for (int k = 0; k < 4; ++k) {
    const float a = r0[4 * x0 + k], b = r0[4 * x1 + k], c = r1[4 * x0 + k], d = r1[4 * x1 + k];
    const float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
    const float v = (top + (bottom - top) * fy) * 4096.0f;
    lscbuf[k * lscbuf_step + y * cols + x] = (short)clamp(round_sat(v), 0, 32767);
  }
}

// The luminance of the cell at (x, y), clamped to [lo, hi].
inline short cell_luminance(__global const ushort* src, int src_step, int x, int y, float g0, float g1, float g2,
                            float g3, int lo, int hi, int rawdark) {
  __global const ushort* r0 = src + (2 * y) * src_step + 2 * x;
  __global const ushort* r1 = r0 + src_step;
  float sum = 0.0f;
  sum += g0 * (float)max((int)r0[0] - rawdark, 0);
  sum += g1 * (float)max((int)r0[1] - rawdark, 0);
  sum += g2 * (float)max((int)r1[0] - rawdark, 0);
  sum += g3 * (float)max((int)r1[1] - rawdark, 0);
  return (short)clamp(round_sat(sum * 0.25f), lo, hi);
}

// Each work item takes two neighbouring cells of a row.
__kernel void Knl_Luminary(__global const ushort* src, int src_step, __global short* pDst, int dst_step, float g0,
                           float g1, float g2, float g3, int lo, int hi, int rawdark) {
  const int x = 2 * get_global_id(0), y = get_global_id(1);
  if (x >= dst_step) return;
  pDst[y * dst_step + x] = cell_luminance(src, src_step, x, y, g0, g1, g2, g3, lo, hi, rawdark);
  if (x + 1 < dst_step)
    pDst[y * dst_step + x + 1] = cell_luminance(src, src_step, x + 1, y, g0, g1, g2, g3, lo, hi, rawdark);
}

// The code of one sample of colour c: at least 1, since 0 marks an absent value.
inline ushort code_of(ushort sample, int c, int rawdark, float cvt_k, float cvt_b, float inv, float bgain,
                      float ggain, float rgain, float min_value, float max_value, int quant, float scale,
                      int zero_point) {
  const float v = (float)((int)sample - rawdark);
  float n = (cvt_k * v + cvt_b) * inv;
  const float gain = c == 0 ? bgain : (c == 1 ? ggain : rgain);
  n = fmin(fmax(n * gain, min_value), max_value);
  const int code = quant != 0 ? round_sat(n / scale) + zero_point : round_sat(n);
  return (ushort)clamp(code, 1, 65535);
}

// What a value without a sample holds: the code of 0.
inline ushort quantised_zero(int quant, float scale, int zero_point) {
  if (quant == 0) return 0;
  return (ushort)clamp((long)convert_int_sat_rtz(0.0f / scale) + (long)zero_point, 0L, 65535L);
}

// One work item per 2 x 2 cell of window (x_offset, y_offset, ...): frame 0 into its place of the
// network input (rows of dst_step values, 12 per cell and frame), the others into the staging image
// (rows of dst_step values, 3 per pixel). Phase k's colour is c_k and its channel g_k.
__kernel void Knl_VSTnorm3(__global const ushort* pSrc, int src_step, __global ushort* pDst, int dst_step,
                           float cvt_k, float cvt_b, float inv, float bgain, float ggain, float rgain,
                           float min_value, float max_value, int c0, int c1, int c2, int c3, int rawdark,
                           int x_offset, int y_offset, int g0, int g1, int g2, int g3, int quant, float scale,
                           int zero_point, int iter, int count) {
  const int cx = get_global_id(0), cy = get_global_id(1);
  const int colour[4] = {c0, c1, c2, c3}, channel[4] = {g0, g1, g2, g3};
  const ushort zero = quantised_zero(quant, scale, zero_point);
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const int x = 2 * cx + dx, y = 2 * cy + dy;
      const int k = 2 * ((y_offset + y) & 1) + ((x_offset + x) & 1);
      const ushort code = code_of(pSrc[(y_offset + y) * src_step + x_offset + x], colour[k], rawdark, cvt_k,
                                  cvt_b, inv, bgain, ggain, rgain, min_value, max_value, quant, scale,
                                  zero_point);
      if (iter == 0) {
        __global ushort* v =
            pDst + (size_t)cy * dst_step + (size_t)cx * 12 * count + 3 * (2 * (y & 1) + (x & 1));
        v[0] = zero;
        v[1] = zero;
        v[2] = zero;
        v[channel[k]] = code;
      } else {
        pDst[(size_t)y * dst_step + 3 * x + channel[k]] = code;
      }
    }
  }
}

inline int reflect_index(int i, int n) {
  if (n == 1) return 0;
  const int period = 2 * n;
  int r = i % period;
  if (r < 0) r += period;
  return r < n ? r : period - 1 - r;
}

// One work item per pixel of the block window (dstx, dsty, ...): its flow, read at its half-size cell
// from (flow_xoffset / 2, flow_yoffset), displaces it; the staged window (srcx, srcy, width, height)
// gives the nearest sample, reflected at its border, to frame `iter`'s place of the network input.
// qdstx .. qsrcy repeat the two windows' origins; the plain ones are read.
__kernel void Knl_remap_inter_nearest_border_reflect_flow(
    __global const ushort* pSrc, int src_step, __global ushort* pDst, int dst_step, __global const float* flow,
    int flow_step, int flow_yoffset, int flow_xoffset, int width, int height, int dstx, int dsty, int srcx,
    int srcy, int qdstx, int qdsty, int qsrcx, int qsrcy, int iter, int count) {
  const int x = get_global_id(0), y = get_global_id(1);
  __global const float* f = flow + (size_t)(flow_yoffset + (y >> 1)) * flow_step + flow_xoffset + 2 * (x >> 1);
  const float sx = (float)(dstx + x) + 2.0f * f[0];
  const float sy = (float)(dsty + y) + 2.0f * f[1];
  const int ix = reflect_index(convert_int_sat(floor(sx + 0.5f)) - srcx, width);
  const int iy = reflect_index(convert_int_sat(floor(sy + 0.5f)) - srcy, height);
  __global const ushort* s = pSrc + (size_t)iy * src_step + 3 * ix;
  __global ushort* v =
      pDst + (size_t)(y >> 1) * dst_step + (size_t)(x >> 1) * 12 * count + 12 * iter + 3 * (2 * (y & 1) + (x & 1));
  v[0] = s[0];
  v[1] = s[1];
  v[2] = s[2];
}
