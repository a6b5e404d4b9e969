// The frame stages on OpenCL: the same arithmetic, in the same order, as frame_kernels.cpp.
#pragma OPENCL FP_CONTRACT OFF

inline int round_sat(float v) { return convert_int_sat_rte(v); }

__kernel void Knl_lenshade(__global const float* table, int tcols, int trows, __global short* planes, int hcols,
                            int hrows) {
  const int x = get_global_id(0), y = get_global_id(1), k = get_global_id(2);
  const float xmul = (float)(tcols - 1) / (float)hcols, ymul = (float)(trows - 1) / (float)hrows;
  const float gx = (float)x * xmul, gy = (float)y * ymul;
  const int x0 = min((int)gx, tcols - 1), y0 = min((int)gy, trows - 1);
  const int x1 = min(x0 + 1, tcols - 1), y1 = min(y0 + 1, trows - 1);
  const float fx = gx - (float)x0, fy = gy - (float)y0;
  __global const float* t = table + k * tcols * trows;
  const float a = t[y0 * tcols + x0], b = t[y0 * tcols + x1], c = t[y1 * tcols + x0], d = t[y1 * tcols + x1];
  const float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
  const float v = (top + (bottom - top) * fy) * 4096.0f;
  planes[(k * hrows + y) * hcols + x] = (short)clamp(round_sat(v), 0, 32767);
}

__kernel void Knl_Luminary(__global const ushort* frame, int cols, __global short* lum, int hcols, float g0, float g1,
                        float g2, float g3, int rawdark) {
  const int x = get_global_id(0), y = get_global_id(1);
  __global const ushort* r0 = frame + (2 * y) * cols + 2 * x;
  __global const ushort* r1 = r0 + cols;
  float sum = 0.0f;
  sum += g0 * (float)max((int)r0[0] - rawdark, 0);
  sum += g1 * (float)max((int)r0[1] - rawdark, 0);
  sum += g2 * (float)max((int)r1[0] - rawdark, 0);
  sum += g3 * (float)max((int)r1[1] - rawdark, 0);
  lum[y * hcols + x] = (short)clamp(round_sat(sum * 0.25f), 0, 2047);
}

// The normalisation constants: colours and channels of the four phases, then the arithmetic.
typedef struct {
  int colour[4];
  int channel[4];
  int rawdark;
  float cvtK, cvtB, inv;
  float gain[3];
  float maxValue;
  int quant;
  float scale;
  int zeroPoint;
} Normalise;

inline ushort code_of(const Normalise p, int k, ushort sample) {
  const float v = (float)((int)sample - p.rawdark);
  float n = (p.cvtK * v + p.cvtB) * p.inv;
  n = fmin(fmax(n * p.gain[p.colour[k]], 0.0f), p.maxValue);
  const int code = p.quant != 0 ? round_sat(n / p.scale) + p.zeroPoint : round_sat(n);
  return (ushort)clamp(code, 1, 65535);
}

// What a value without a sample holds: the code of 0.
inline ushort quantised_zero(const Normalise p) {
  if (p.quant == 0) return 0;
  return (ushort)clamp((long)convert_int_sat_rtz(0.0f / p.scale) + (long)p.zeroPoint, 0L, 65535L);
}

inline size_t cell_offset(int x, int y, int frame, int frames) {
  const size_t stride = 12 * (size_t)frames;
  return (size_t)(y >> 1) * 264 * stride + (size_t)(x >> 1) * stride + 12 * frame + 3 * (2 * (y & 1) + (x & 1));
}

// One pixel of window (wx, wy, ...) into the network input (frame 0) or the staging image.
__kernel void Knl_VSTnorm3(__global const ushort* frame, int cols, Normalise p, int wx, int wy, int ww,
                        __global ushort* out, int toBlock, int frames) {
  const int x = get_global_id(0), y = get_global_id(1);
  const int k = 2 * ((wy + y) & 1) + ((wx + x) & 1);
  const ushort code = code_of(p, k, frame[(wy + y) * cols + wx + x]);
  if (toBlock != 0) {
    __global ushort* v = out + cell_offset(x, y, 0, frames);
    const ushort zero = quantised_zero(p);
    v[0] = zero;
    v[1] = zero;
    v[2] = zero;
    v[p.channel[k]] = code;
  } else {
    out[((size_t)y * ww + x) * 3 + p.channel[k]] = code;
  }
}

inline int reflect_index(int i, int n) {
  if (n == 1) return 0;
  const int period = 2 * n;
  int r = i % period;
  if (r < 0) r += period;
  return r < n ? r : period - 1 - r;
}

__kernel void Knl_remap_inter_nearest_border_reflect_flow(__global const ushort* staging, int sx0, int sy0, int sw, int sh, __global const float* flow,
                   int flowStep, int hx0, int hy0, int bx0, int by0, __global ushort* out, int frame, int frames) {
  const int x = get_global_id(0), y = get_global_id(1);
  __global const float* f = flow + (size_t)(hy0 + (y >> 1)) * flowStep + 2 * (size_t)hx0 + 2 * (x >> 1);
  const float sx = (float)(bx0 + x) + 2.0f * f[0];
  const float sy = (float)(by0 + y) + 2.0f * f[1];
  const int ix = reflect_index(convert_int_sat(floor(sx + 0.5f)) - sx0, sw);
  const int iy = reflect_index(convert_int_sat(floor(sy + 0.5f)) - sy0, sh);
  __global const ushort* s = staging + ((size_t)iy * sw + ix) * 3;
  __global ushort* v = out + cell_offset(x, y, frame, frames);
  v[0] = s[0];
  v[1] = s[1];
  v[2] = s[2];
}
