// The BGR stages, one work item per pixel (per preview pixel for the linear-fusion scaling): RGB
// noise backfill, linear-fusion scaling with its preview, the final 14-bit scaling and the
// low-frame colour adjustment. BGR rows hold three interleaved 16-bit values per pixel.

#define MASK_MAX 255

// A mask value m pulls the weight w toward the region's weight by m / 256.
inline int masked(int w, int m, int region) { return m != 0 ? ((MASK_MAX - m) * w + m * region) >> 8 : w; }

// The luminance of the noise put back at (x, y), from the sum of the three noisy channels (each
// limited to 0..maxv).
inline void backfill_pixel(int noisySum, __global short* bgr, int bgrPitch, __global const uchar* masks,
                           int maskPitch, int x, int y, int height, int wBase, int wFace, int wSky, int maxv) {
  __global short* d = bgr + (size_t)y * bgrPitch + 3 * x;
  const int denoisedSum = d[0] + d[1] + d[2];
  const int diff = (noisySum - denoisedSum) / 3;
  const int face = masks[(size_t)y * maskPitch + x];
  const int sky = masks[(size_t)(height + y) * maskPitch + x];
  int w = wBase;
  // Sky masks count half again as strong.
  if (sky != 0) w = masked(w, min((3 * sky) >> 1, MASK_MAX), wSky);
  w = masked(w, face, wFace);
  const int delta = (w * diff) >> 10;
  for (int c = 0; c < 3; ++c) d[c] = (short)clamp(d[c] + delta, 0, maxv);
}

// The noisy image as three planes.
__kernel void Knl_backfill_rgb_lumnoise_channel_with_mask(
    __global const short* n0, __global const short* n1, __global const short* n2, int noisyPitch,
    __global short* bgr, int bgrPitch, __global const uchar* masks, int maskPitch, int width, int height,
    int wBase, int wFace, int wSky, int maxv) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) return;
  const size_t n = (size_t)y * noisyPitch + x;
  const int noisySum = clamp((int)n0[n], 0, maxv) + clamp((int)n1[n], 0, maxv) + clamp((int)n2[n], 0, maxv);
  backfill_pixel(noisySum, bgr, bgrPitch, masks, maskPitch, x, y, height, wBase, wFace, wSky, maxv);
}

// The noisy image as interleaved BGR.
__kernel void Knl_backfill_rgb_lumnoise_with_mask(__global const short* noisy, int noisyPitch, __global short* bgr,
                                                  int bgrPitch, __global const uchar* masks, int maskPitch,
                                                  int width, int height, int wBase, int wFace, int wSky,
                                                  int maxv) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) return;
  __global const short* n = noisy + (size_t)y * noisyPitch + 3 * x;
  const int noisySum = clamp((int)n[0], 0, maxv) + clamp((int)n[1], 0, maxv) + clamp((int)n[2], 0, maxv);
  backfill_pixel(noisySum, bgr, bgrPitch, masks, maskPitch, x, y, height, wBase, wFace, wSky, maxv);
}

__kernel void Knl_bgr_scale_linearfusion_separate_down4(
    __global ushort* A, __global ushort* B, int pitch, __global uchar* P, int previewPitch,
    __global const uchar* W, int weightPitch, __global const ushort* table, int top, int lastIndex,
    int sumShift, int qA, int qB, int qP, int sh) {
  const int px = get_global_id(0);
  const int py = get_global_id(1);
  long sum[3] = {0, 0, 0};
  for (int y = 4 * py; y < 4 * py + 4; ++y) {
    __global ushort* a = A + (size_t)y * pitch;
    __global ushort* b = B + (size_t)y * pitch;
    __global const uchar* w = W + (size_t)y * weightPitch;
    for (int x = 4 * px; x < 4 * px + 4; ++x) {
      const long wt = w[x];
      for (int c = 0; c < 3; ++c) {
        const long va = min(((long)qA * a[3 * x + c]) >> sh, (long)top);
        const long vb = min(((long)qB * b[3 * x + c]) >> sh, (long)top);
        const long f = (vb * wt + va * (128 - wt) + 64) >> 7;
        a[3 * x + c] = (ushort)(f & 0xFFFF);
        b[3 * x + c] = (ushort)((f >> 16) & 0xFFFF);
        sum[c] += f;
      }
    }
  }
  __global uchar* out = P + (size_t)py * previewPitch + 3 * px;
  for (int c = 0; c < 3; ++c) {
    const long t = (sum[c] >> sumShift) * qP;
    out[c] = (uchar)(table[t < 0 ? 0 : min((long)lastIndex, t >> 10)] >> 6);
  }
}

// The reference alone as a wide image: each 14-bit sample of S (negatives as 0) times q (Q10), at
// most `top`, split into its low plane (into L) and its high plane (into S); the preview as above.
__kernel void Knl_bgr16_to_bgr32_scale_separate_down4(__global short* S, __global ushort* L, int pitch,
                                                      __global uchar* P, int previewPitch,
                                                      __global const ushort* table, int top, int lastIndex,
                                                      int sumShift, int q, int qP) {
  const int px = get_global_id(0);
  const int py = get_global_id(1);
  long sum[3] = {0, 0, 0};
  for (int y = 4 * py; y < 4 * py + 4; ++y) {
    __global short* s = S + (size_t)y * pitch;
    __global ushort* l = L + (size_t)y * pitch;
    for (int x = 4 * px; x < 4 * px + 4; ++x) {
      for (int c = 0; c < 3; ++c) {
        const long v = min(((long)clamp((int)s[3 * x + c], 0, 16383) * q) >> 10, (long)top);
        l[3 * x + c] = (ushort)(v & 0xFFFF);
        s[3 * x + c] = (short)(v >> 16);
        sum[c] += v;
      }
    }
  }
  __global uchar* out = P + (size_t)py * previewPitch + 3 * px;
  for (int c = 0; c < 3; ++c) {
    const long t = (sum[c] >> sumShift) * qP;
    out[c] = (uchar)(table[t < 0 ? 0 : min((long)lastIndex, t >> 10)] >> 6);
  }
}

// The single-precision log2 approximation of the guide images.
inline float fast_log2(float x) {
  const uint bits = as_uint(x);
  const float mx = as_float((bits & 0x7FFFFFu) | 0x3F000000u);
  const float y = (float)bits * 1.1920928955078125e-7f;
  return y - 124.22551727f - 1.4980303f * mx - 1.72588f / (0.35208872f + mx);
}

// The entries of the final scaling's log and exp tables of `size` entries with scale k, worked out
// where they are read, in double precision where the device has it (as the CPU form's tables are).
#ifdef cl_khr_fp64
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double table_real;
#else
typedef float table_real;
#endif
inline int log_entry(int i, float k) {
  return (int)clamp(rint(log2((table_real)i + (table_real)1) * (table_real)k), (table_real)0, (table_real)65535);
}
inline int exp_entry(int i, float k) {
  return (ushort)(long)rint(exp2((table_real)i / (table_real)k) - (table_real)1);
}

// The gain of each pixel comes from the log delta A + B log2(L + 1) through the log and exp tables
// of `size` entries, in Q(fractionBits), at most `cap`; it scales the wide sample (high plane in
// `ref`, low plane in `low`) to 14 bits in `ref`.
__kernel void Knl_scale_to_final_rgb14(__global const ushort* L, __global const float* A, __global const float* B,
                                       __global ushort* ref, __global const ushort* low, int pitch, int refPitch,
                                       int size, int last, float k, int fractionBits, int unit, int cap,
                                       int shift) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const size_t at = (size_t)y * pitch + x;
  const int gray = L[at];
  const float delta = B[at] + A[at] * fast_log2((float)gray + 1.0f);
  const int logDelta = clamp((int)clamp(delta, -2e9f, 2e9f), -last, last);
  const int q = min(last, gray);
  long gain = unit;
  if (q >= 1 && size > 0) {
    const int t = clamp(logDelta + log_entry(q, k), 0, last);
    gain = min(((long)exp_entry(t, k) << fractionBits) / q, (long)cap);
  }
  const long bias = 1L << (shift - 1);
  __global ushort* h = ref + (size_t)y * refPitch + 3 * x;
  __global const ushort* l = low + (size_t)y * refPitch + 3 * x;
  for (int c = 0; c < 3; ++c) {
    const long wide = ((long)h[c] << 16) | l[c];
    const long v = (wide * gain + bias) >> shift;
    h[c] = (ushort)clamp(v, 0L, 16383L);
  }
}

// Where the mask is m > 0, red and green move by m / 255 toward a target between their scaled
// level and blue.
__kernel void Knl_adjust_lowImg_rgb(__global ushort* bgr, int pitch, __global const uchar* mask, int maskPitch,
                                    int bits, int limit, int redFactor, int greenFactor) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  __global ushort* p = bgr + (size_t)y * pitch + 3 * x;
  const int b = min((int)p[0], limit);
  const int g = min((int)p[1], limit);
  const int r = min((int)p[2], limit);
  const int w = mask[(size_t)y * maskPitch + x];
  int gOut = g;
  int rOut = r;
  if (w != 0) {
    const int u = min((redFactor * r) >> 10, b);
    rOut = ((MASK_MAX - w) * r + w * (u + (((b - u) * b) >> bits))) >> 8;
    const int v = min((greenFactor * g) >> 10, b);
    gOut = ((MASK_MAX - w) * g + w * (v + (((b - v) * b) >> bits))) >> 8;
  }
  p[0] = (ushort)b;
  p[1] = (ushort)gOut;
  p[2] = (ushort)rOut;
}
