// The RAW frame stages: digital gain to 14 bits (signed, over a pedestal and with lens shading), one
// work item per 2x2 cell with the black level and gain of each cell phase; the noise backfill of the
// low frame, per cell too; and green equilibration in two passes, a packed copy of the greens and the
// pass that reads only that copy.

inline int to_14_bits(int sample, int shift) { return shift >= 0 ? sample << shift : sample >> -shift; }

// Sample `phase` (0..3, row-major) of this work item's 2x2 cell: its row, column and index in `raw`,
// and its value raised to 14 bits over the phase's black level.
typedef struct {
  int y, x;
  size_t at;
  long v;
} CellSample;

inline CellSample cell_sample(__global const ushort* raw, int pitch, int shift, int phase, int black) {
  CellSample s;
  s.y = 2 * (int)get_global_id(1) + (phase >> 1);
  s.x = 2 * (int)get_global_id(0) + (phase & 1);
  s.at = (size_t)s.y * pitch + s.x;
  s.v = to_14_bits(raw[s.at], shift) - black;
  return s;
}

__kernel void Knl_apply_digitalgain_to14b(__global ushort* raw, int pitch, int shift, int white, int b0, int b1,
                                          int b2, int b3, int g0, int g1, int g2, int g3) {
  const int black[4] = {b0, b1, b2, b3};
  const int gain[4] = {g0, g1, g2, g3};
  for (int phase = 0; phase < 4; ++phase) {
    const CellSample s = cell_sample(raw, pitch, shift, phase, black[phase]);
    raw[s.at] = (ushort)(short)clamp((s.v * gain[phase]) >> 10, (long)-white, (long)white);
  }
}

__kernel void Knl_apply_digitalgain_aitolq_to14b(__global ushort* raw, int pitch, int shift, int white,
                                                 int squeeze, int pedestal, int b0, int b1, int b2, int b3,
                                                 int g0, int g1, int g2, int g3) {
  const int black[4] = {b0, b1, b2, b3};
  const int gain[4] = {g0, g1, g2, g3};
  for (int phase = 0; phase < 4; ++phase) {
    const CellSample s = cell_sample(raw, pitch, shift, phase, black[phase]);
    const long out = pedestal + ((((s.v * gain[phase]) >> 10) * squeeze) >> 10);
    raw[s.at] = (ushort)clamp(out, 0L, (long)white);
  }
}

// Lens shading (a Q10 gain per sample) and digital gain: values below black become 0, or with
// `keepBelowBlack` stay negative down to -white.
__kernel void Knl_apply_lsc_digitalgain_to14b(__global ushort* raw, int pitch, __global const short* lsc,
                                              int lscPitch, int shift, int white, int keepBelowBlack, int b0,
                                              int b1, int b2, int b3, int g0, int g1, int g2, int g3) {
  const int black[4] = {b0, b1, b2, b3};
  const int gain[4] = {g0, g1, g2, g3};
  for (int phase = 0; phase < 4; ++phase) {
    const CellSample s = cell_sample(raw, pitch, shift, phase, black[phase]);
    const long shaded = (s.v * lsc[(size_t)s.y * lscPitch + s.x]) >> 10;
    const long out = keepBelowBlack ? clamp((shaded * gain[phase]) >> 10, (long)-white, (long)white)
                                    : min((max(shaded, 0L) * gain[phase]) >> 10, (long)white);
    raw[s.at] = (ushort)(short)out;
  }
}

// The RAW noise backfill, one work item per 2x2 cell: the sky, face and ghost planes (one value per
// cell) pull the weight toward their own; each sample moves by weight / 1024 of its difference from
// the noisy sample (negatives as 0), in 16-bit wrapping arithmetic.
inline int cell_masked(int w, int m, int region) { return m != 0 ? ((255 - m) * w + m * region) >> 8 : w; }

__kernel void Knl_backfill_raw_noise_with_mask(__global const short* noisy, int noisyPitch, __global ushort* den,
                                               int denPitch, __global const uchar* masks, int cellCols,
                                               int planeSize, int wBase, int wFace, int wSky, int wGhost) {
  const int cx = get_global_id(0);
  const int cy = get_global_id(1);
  const size_t m = (size_t)cy * cellCols + cx;
  int w = cell_masked(wBase, masks[planeSize + m], wSky);
  w = cell_masked(w, masks[m], wFace);
  w = cell_masked(w, masks[2 * (size_t)planeSize + m], wGhost);
  for (int p = 0; p < 4; ++p) {
    const int row = 2 * cy + (p >> 1);
    const int col = 2 * cx + (p & 1);
    const int n = max((int)noisy[(size_t)row * noisyPitch + col], 0);
    __global ushort* o = den + (size_t)row * denPitch + col;
    const int d = (short)(n - (int)*o);
    *o = (ushort)((int)*o + ((512 + w * d) >> 10));
  }
}

inline bool is_green(uint filters, int r, int c) {
  return ((filters >> ((((r << 1) & 14) | (c & 1)) << 1)) & 1u) != 0;
}

// Row r of `work` holds the green samples of raw row r, one per column pair.
__kernel void Knl_green_equilibrate0(__global const ushort* raw, int pitch, __global short* work, int workPitch,
                                     uint filters) {
  const int x = get_global_id(0);
  const int r = get_global_id(1);
  const int c = 2 * x + (is_green(filters, r, 0) ? 0 : 1);
  if (c < pitch) work[(size_t)r * workPitch + x] = (short)raw[(size_t)r * pitch + c];
}

__kernel void Knl_green_equilibrate1(__global ushort* raw, int pitch, __global const short* work, int workPitch,
                                     uint filters, float thresh) {
  const int rr = 4 + get_global_id(1);
  const int cc = 5 - (is_green(filters, rr, 0) ? 1 : 0) + 2 * (int)get_global_id(0);
  if (cc >= pitch - 6) return;
#define G(r, c) ((int)work[(size_t)(r) * workPitch + ((c) >> 1)])
  const int o1[4] = {G(rr - 1, cc - 1), G(rr - 1, cc + 1), G(rr + 1, cc - 1), G(rr + 1, cc + 1)};
  const int o2[4] = {G(rr - 2, cc), G(rr + 2, cc), G(rr, cc - 2), G(rr, cc + 2)};
  int c1 = 0, c2 = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      c1 += abs(o1[i] - o1[j]);
      c2 += abs(o2[i] - o2[j]);
    }
  }
  const int d = abs(o1[0] + o1[1] + o1[2] + o1[3] - (o2[0] + o2[1] + o2[2] + o2[3]));
  const float limit = thresh * 8.0f;
  if (!(limit * (float)d > (float)(c1 + c2))) return;
  const int gin = G(rr, cc);
#define ESTIMATE(dr, dc) (G(rr + (dr), cc + (dc)) + ((gin - G(rr + 2 * (dr), cc + 2 * (dc))) >> 1))
#define WEIGHT(dr, dc)                                                                  \
  (1.0f / (float)(((long)G(rr + 3 * (dr), cc + 3 * (dc)) - G(rr + (dr), cc + (dc))) *  \
                      ((long)G(rr + 3 * (dr), cc + 3 * (dc)) - G(rr + (dr), cc + (dc))) + \
                  ((long)gin - G(rr + 2 * (dr), cc + 2 * (dc))) * ((long)gin - G(rr + 2 * (dr), cc + 2 * (dc))) + 1))
  const float wse = WEIGHT(1, 1), wnw = WEIGHT(-1, -1), wne = WEIGHT(-1, 1), wsw = WEIGHT(1, -1);
  const float ginterp = (wse * (float)ESTIMATE(1, 1) + wnw * (float)ESTIMATE(-1, -1) +
                         wne * (float)ESTIMATE(-1, 1) + wsw * (float)ESTIMATE(1, -1)) /
                        (wse + wnw + wne + wsw);
#undef WEIGHT
#undef ESTIMATE
#undef G
  const float fg = (float)gin;
  if (ginterp - fg < thresh * (ginterp + fg)) {
    const float v = round(0.5f * (ginterp + fg));
    // Kept within the signed range that the greens are read in (a 15-bit frame overshoots).
    raw[(size_t)rr * pitch + cc] = (ushort)(v < 0.0f ? 0.0f : v > 32767.0f ? 32767.0f : v);
  }
}
