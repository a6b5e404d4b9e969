// Dense inverse search on OpenCL: the same arithmetic, in the same order, as dense_flow.cpp. The
// pyramid levels are dense 8-bit planes, gradients dense float planes; flows hold (x, y) pairs.
#pragma OPENCL FP_CONTRACT OFF

// Built with PLANE_LAUNCHES, the window is the whole plane: the gray image and the smoothing take no
// window offsets.
#ifdef PLANE_LAUNCHES
#define WINDOW_OFFSETS(x, y)
#define AT_X 0
#define AT_Y 0
#else
#define WINDOW_OFFSETS(x, y) , int x, int y
#define AT_X x_offset
#define AT_Y y_offset
#endif

// The last value + 1 that the work item starting at x0 of a row covers, `each` values an item: the
// row's last item also takes the values past the items' whole share.
inline int item_end(int x0, int each, int width) {
  return (int)get_global_id(0) == (int)get_global_size(0) - 1 ? width : min(width, x0 + each);
}

// The window at (x_offset, y_offset) of a luminance plane through the display curve, as 8-bit codes.
// Codes outside [0, 2047] are clamped. Pitches in elements.
__kernel void Knl_CalGrayImg(__global const short* pSrc, int src_width, int src_height, int src_pitch,
                             __global uchar* pDst, int dst_width, int dst_height, int dst_pitch, float ddiv, float a0,
                             float b0, float c0, float d0, float g0 WINDOW_OFFSETS(x_offset, y_offset)) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= dst_width || y >= dst_height) return;
  const float l = (float)clamp((int)pSrc[(AT_Y + y) * src_pitch + AT_X + x], 0, 2047) * ddiv;
  const float v = l < d0 ? c0 * l : a0 * pow(l, g0) + b0;
  pDst[y * dst_pitch + x] = convert_uchar_sat_rte(v * 255.0f);
}

// Area resize through the tables of areaTables(): per output pixel the weighted sum of its rows'
// weighted sums. Steps are in bytes.
__kernel void Knl_ResizeAREA(__global const uchar* src, int src_step, int src_offset, int src_rows, int src_cols,
                             __global uchar* dst, int dst_step, int dst_offset, int dst_rows, int dst_cols,
                             float ifx, float ify, __global const int* ofs_tab, __global const int* map_tab,
                             __global const float* alpha_tab) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= dst_cols || y >= dst_rows) return;
  __global const int* yofs = ofs_tab + dst_cols + 1;
  __global const int* ymap = map_tab + 2 * src_cols;
  __global const float* yalpha = alpha_tab + 2 * src_cols;
  float sum = 0.0f;
  for (int ky = yofs[y]; ky < yofs[y + 1]; ++ky) {
    __global const uchar* row = src + src_offset + ymap[ky] * src_step;
    float acc = 0.0f;
    for (int kx = ofs_tab[x]; kx < ofs_tab[x + 1]; ++kx) acc += (float)row[map_tab[kx]] * alpha_tab[kx];
    sum += acc * yalpha[ky];
  }
  dst[dst_offset + y * dst_step + x] = convert_uchar_sat_rte(sum);
}

// 3 x 3 Sobel derivatives, unscaled, with the border replicated.
__kernel void Knl_spatialGradient(__global const uchar* src, int src_step, int src_width, int src_height,
                                  __global short* dx, int dx_step, __global short* dy, int dy_step) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= src_width || y >= src_height) return;
  const int xm = max(x - 1, 0), xp = min(x + 1, src_width - 1);
  __global const uchar* up = src + max(y - 1, 0) * src_step;
  __global const uchar* mid = src + y * src_step;
  __global const uchar* down = src + min(y + 1, src_height - 1) * src_step;
  dx[y * dx_step + x] = (short)((up[xp] - up[xm]) + 2 * (mid[xp] - mid[xm]) + (down[xp] - down[xm]));
  dy[y * dy_step + x] = (short)((down[xm] - up[xm]) + 2 * (down[x] - up[x]) + (down[xp] - up[xp]));
}

// The derivative a Sobel code stands for.
inline float grad(__global const short* g, int at) { return (float)g[at] * 0.125f; }

// Structure sums, first pass: per row and patch column, the sums of gx gx, gy gy, gx gy, gx and gy over
// the patch's columns, into five planes of h x ws.
__kernel void Knl_precomputeStructureTensor_hor(__global const short* I0x, __global const short* I0y, int w, int h,
                                                int p, int ws, __global float* I0xx_aux_ptr,
                                                __global float* I0yy_aux_ptr, __global float* I0xy_aux_ptr,
                                                __global float* I0x_aux_ptr, __global float* I0y_aux_ptr,
                                                int patch_size, int patch_stride, int patch_size_half,
                                                int border_size) {
  const int y = get_global_id(0);
  if (y >= h) return;
  for (int j = 0; j < ws; ++j) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f;
    for (int x = j * patch_stride; x < j * patch_stride + patch_size; ++x) {
      const float a = grad(I0x, y * p + x), b = grad(I0y, y * p + x);
      s0 += a * a;
      s1 += b * b;
      s2 += a * b;
      s3 += a;
      s4 += b;
    }
    const int at = y * ws + j;
    I0xx_aux_ptr[at] = s0, I0yy_aux_ptr[at] = s1, I0xy_aux_ptr[at] = s2, I0x_aux_ptr[at] = s3, I0y_aux_ptr[at] = s4;
  }
}

// Second pass: per patch column, the first pass's sums over each patch's rows, into five planes of
// hs x ws.
__kernel void Knl_precomputeStructureTensor_ver(__global const float* I0xx_aux_ptr, __global const float* I0yy_aux_ptr,
                                                __global const float* I0xy_aux_ptr, __global const float* I0x_aux_ptr,
                                                __global const float* I0y_aux_ptr, int w, int h, int p, int ws,
                                                __global float* I0xx_ptr, __global float* I0yy_ptr,
                                                __global float* I0xy_ptr, __global float* I0x_ptr,
                                                __global float* I0y_ptr, int patch_size, int patch_stride,
                                                int patch_size_half, int border_size) {
  const int j = get_global_id(0);
  if (j >= ws) return;
  const int hs = (h - patch_size) / patch_stride + 1;
  for (int i = 0; i < hs; ++i) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f;
    for (int y = i * patch_stride; y < i * patch_stride + patch_size; ++y) {
      const int at = y * ws + j;
      s0 += I0xx_aux_ptr[at];
      s1 += I0yy_aux_ptr[at];
      s2 += I0xy_aux_ptr[at];
      s3 += I0x_aux_ptr[at];
      s4 += I0y_aux_ptr[at];
    }
    const int at = i * ws + j;
    I0xx_ptr[at] = s0, I0yy_ptr[at] = s1, I0xy_ptr[at] = s2, I0x_ptr[at] = s3, I0y_ptr[at] = s4;
  }
}

// Bilinear sample of an image of rows x cols (dense rows) at (x, y), clamped into it.
inline float sample(__global const uchar* img, int rows, int cols, float x, float y) {
  x = fmin(fmax(x, 0.0f), (float)(cols - 1));
  y = fmin(fmax(y, 0.0f), (float)(rows - 1));
  const int x0 = min((int)x, cols - 2 < 0 ? 0 : cols - 2), y0 = min((int)y, rows - 2 < 0 ? 0 : rows - 2);
  const int x1 = min(x0 + 1, cols - 1), y1 = min(y0 + 1, rows - 1);
  const float fx = x - (float)x0, fy = y - (float)y0;
  const float a = img[y0 * cols + x0], b = img[y0 * cols + x1], c = img[y1 * cols + x0], d = img[y1 * cols + x1];
  const float top = a + (b - a) * fx;
  const float bottom = c + (d - c) * fx;
  return top + (bottom - top) * fy;
}

// The level's reference (w columns) and the current frame's bordered copy (e_rows x e_cols, border b).
#define LEVEL_IMAGES __global const uchar *i0, int w, __global const uchar *i1, int e_rows, int e_cols, int b
#define LEVEL_ARGS i0, w, i1, e_rows, e_cols, b
// The same level as the search kernels' parameters give it.
#define KERNEL_LEVEL I0_ptr, p, I1_ptr, h + 2 * border_size, i1_pitch, border_size

// The residual of pixel (x, y) of the reference moved by (u, v).
inline float residual(LEVEL_IMAGES, int x, int y, float u, float v) {
  return sample(i1, e_rows, e_cols, (float)(x + b) + u, (float)(y + b) + v) - (float)i0[y * w + x];
}

// The five structure sums of patch `at`.
#define SUM_PLANES                                                                                  \
  __global const float *xx_ptr, __global const float *yy_ptr, __global const float *xy_ptr,        \
      __global const float *x_ptr, __global const float *y_ptr
#define SUM_ARGS xx_ptr, yy_ptr, xy_ptr, x_ptr, y_ptr

// The largest patch the row search holds: one work item per patch row.
#define MAX_PATCH 64

// A patch's sums: work item `lid` gives row lid's partial sums in `mine`; every item gets the totals,
// adding the rows in order, so every item takes the same decisions.
inline void group_sums(__local float* part, int ps, int lid, int count, const float* mine, float* total) {
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int k = 0; k < count; ++k) part[k * MAX_PATCH + lid] = mine[k];
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int k = 0; k < count; ++k) {
    float t = 0.0f;
    for (int r = 0; r < ps; ++r) t += part[k * MAX_PATCH + r];
    total[k] = t;
  }
}

// The sums of r and r r along row y of the patch at px0 moved by (u, v).
inline void cost_row(LEVEL_IMAGES, int px0, int y, int ps, float u, float v, float* sums) {
  sums[0] = 0.0f;
  sums[1] = 0.0f;
  for (int x = 0; x < ps; ++x) {
    const float r = residual(LEVEL_ARGS, px0 + x, y, u, v);
    sums[0] += r;
    sums[1] += r * r;
  }
}

// Sum of squared mean-normalised residuals of the patch at (px0, py0) moved by (u, v).
inline float group_cost(LEVEL_IMAGES, int px0, int py0, int ps, float u, float v, __local float* part, int lid) {
  float mine[2], total[2];
  cost_row(LEVEL_ARGS, px0, py0 + lid, ps, u, v, mine);
  group_sums(part, ps, lid, 2, mine, total);
  const float n = (float)(ps * ps);
  return total[1] - total[0] * total[0] / n;
}

// The same by one work item, with the sums in the same order.
inline float cost_one(LEVEL_IMAGES, int px0, int py0, int ps, float u, float v) {
  float sum = 0.0f, sq = 0.0f;
  for (int y = py0; y < py0 + ps; ++y) {
    float row[2];
    cost_row(LEVEL_ARGS, px0, y, ps, u, v, row);
    sum += row[0];
    sq += row[1];
  }
  const float n = (float)(ps * ps);
  return sq - sum * sum / n;
}

// The Gauss-Newton matrix of patch `at_patch` from its structure sums, with the patch's mean taken
// out, and its determinant.
typedef struct {
  float sx, sy, hxx, hyy, hxy, det;
} PatchNormal;

inline PatchNormal patch_normal(SUM_PLANES, int at_patch, float n) {
  PatchNormal m;
  const float sxx = xx_ptr[at_patch], syy = yy_ptr[at_patch], sxy = xy_ptr[at_patch];
  m.sx = x_ptr[at_patch];
  m.sy = y_ptr[at_patch];
  m.hxx = sxx - m.sx * m.sx / n;
  m.hyy = syy - m.sy * m.sy / n;
  m.hxy = sxy - m.sx * m.sy / n;
  m.det = m.hxx * m.hyy - m.hxy * m.hxy;
  return m;
}

// The sums of r, gx r and gy r along row y of the patch at px0 moved by (u, v).
inline void descent_row(LEVEL_IMAGES, __global const short* gx, __global const short* gy, int px0, int y, int ps,
                        float u, float v, float* sums) {
  sums[0] = 0.0f;
  sums[1] = 0.0f;
  sums[2] = 0.0f;
  for (int x = 0; x < ps; ++x) {
    const int at = y * w + px0 + x;
    const float r = residual(LEVEL_ARGS, px0 + x, y, u, v);
    sums[0] += r;
    sums[1] += grad(gx, at) * r;
    sums[2] += grad(gy, at) * r;
  }
}

// One step of the descent from the sums of r, gx r and gy r over the patch.
inline float2 normal_step(PatchNormal m, const float* total, float n) {
  const float bx = total[1] - m.sx * total[0] / n, by = total[2] - m.sy * total[0] / n;
  return (float2)((m.hyy * bx - m.hxy * by) / m.det, (m.hxx * by - m.hxy * bx) / m.det);
}

// Gauss-Newton descent of one patch from (u, v), with the patch's mean difference taken out.
inline float2 group_descend(LEVEL_IMAGES, __global const short* gx, __global const short* gy, SUM_PLANES,
                            int at_patch, int px0, int py0, int ps, int iterations, float u, float v,
                            __local float* part, int lid) {
  const float n = (float)(ps * ps);
  const PatchNormal m = patch_normal(SUM_ARGS, at_patch, n);
  if (fabs(m.det) < 1e-6f) return (float2)(u, v);
  const int y = py0 + lid;
  for (int it = 0; it < iterations; ++it) {
    float mine[3], total[3];
    descent_row(LEVEL_ARGS, gx, gy, px0, y, ps, u, v, mine);
    group_sums(part, ps, lid, 3, mine, total);
    const float2 d = normal_step(m, total, n);
    u -= d.x;
    v -= d.y;
  }
  return (float2)(u, v);
}

// The level's flow at the centre of every patch of a row, as the row's starting vectors.
inline void seed_row(__global const float* U_ptr, int u_pitch, __global float* f, int ws, int py0, int st, int hp) {
  for (int j = 0; j < ws; ++j) {
    const int c = (py0 + hp) * u_pitch + 2 * (j * st + hp);
    f[2 * j] = U_ptr[c];
    f[2 * j + 1] = U_ptr[c + 1];
  }
}

// One pass along a row of patches (one work group of ps items per row): each patch first tries its
// predecessor's vector, then descends.
inline void search_pass(bool forward, __global const float* U_ptr, int u_pitch, LEVEL_IMAGES,
                        __global const short* I0x_ptr, __global const short* I0y_ptr, SUM_PLANES, int ws,
                        int num_inner_iter, __global float* S_ptr, int ps, int st, int hp, __local float* part) {
  const int row = get_group_id(0), lid = get_local_id(0);
  const int py0 = row * st;
  __global float* f = S_ptr + row * ws * 2;
  for (int k = 0; k < ws; ++k) {
    const int j = forward ? k : ws - 1 - k;
    const int nb = forward ? j - 1 : j + 1;
    const int px0 = j * st;
    float u, v;
    if (U_ptr != 0) {
      u = U_ptr[(py0 + hp) * u_pitch + 2 * (px0 + hp)];
      v = U_ptr[(py0 + hp) * u_pitch + 2 * (px0 + hp) + 1];
    } else {
      u = f[2 * j];
      v = f[2 * j + 1];
    }
    if (nb >= 0 && nb < ws) {
      const float nu = f[2 * nb], nv = f[2 * nb + 1];
      const float other = group_cost(LEVEL_ARGS, px0, py0, ps, nu, nv, part, lid);
      const float own = group_cost(LEVEL_ARGS, px0, py0, ps, u, v, part, lid);
      if (other < own) {
        u = nu;
        v = nv;
      }
    }
    const float2 r = group_descend(LEVEL_ARGS, I0x_ptr, I0y_ptr, SUM_ARGS, row * ws + j, px0, py0, ps,
                                   num_inner_iter, u, v, part, lid);
    barrier(CLK_GLOBAL_MEM_FENCE);
    if (lid == 0) {
      f[2 * j] = r.x;
      f[2 * j + 1] = r.y;
    }
    barrier(CLK_GLOBAL_MEM_FENCE);
  }
}

// Forward pass of every row of patches, seeded from the level's dense flow at each patch centre.
__kernel void Knl_Dis_forward(__global const float* U_ptr, __global const uchar* I0_ptr, __global const uchar* I1_ptr,
                              __global const short* I0x_ptr, __global const short* I0y_ptr, SUM_PLANES, int u_pitch,
                              int i1_pitch, int w, int h, int p, int ws, int hs, int num_inner_iter,
                              __global float* S_ptr, int patch_size, int patch_stride, int patch_size_half,
                              int border_size) {
  __local float part[3 * MAX_PATCH];
  search_pass(true, U_ptr, u_pitch, KERNEL_LEVEL, I0x_ptr, I0y_ptr, SUM_ARGS, ws, num_inner_iter, S_ptr, patch_size,
              patch_stride, patch_size_half, part);
}

// Backward pass, from the forward pass's vectors.
__kernel void Knl_Dis_backward(__global const uchar* I0_ptr, __global const uchar* I1_ptr,
                               __global const short* I0x_ptr, __global const short* I0y_ptr, SUM_PLANES, int s_pitch,
                               int i1_pitch, int w, int h, int p, int ws, int hs, int num_inner_iter,
                               __global float* S_ptr, int patch_size, int patch_stride, int patch_size_half,
                               int border_size) {
  __local float part[3 * MAX_PATCH];
  search_pass(false, 0, 0, KERNEL_LEVEL, I0x_ptr, I0y_ptr, SUM_ARGS, ws, num_inner_iter, S_ptr, patch_size,
              patch_stride, patch_size_half, part);
}

// Gauss-Newton descent of one patch by one work item, with the sums in the order of group_descend.
inline float2 descend_one(LEVEL_IMAGES, __global const short* gx, __global const short* gy, SUM_PLANES,
                          int at_patch, int px0, int py0, int ps, int iterations, float u, float v) {
  const float n = (float)(ps * ps);
  const PatchNormal m = patch_normal(SUM_ARGS, at_patch, n);
  if (fabs(m.det) < 1e-6f) return (float2)(u, v);
  for (int it = 0; it < iterations; ++it) {
    float total[3] = {0.0f, 0.0f, 0.0f};
    for (int y = py0; y < py0 + ps; ++y) {
      float mine[3];
      descent_row(LEVEL_ARGS, gx, gy, px0, y, ps, u, v, mine);
      for (int k = 0; k < 3; ++k) total[k] += mine[k];
    }
    const float2 d = normal_step(m, total, n);
    u -= d.x;
    v -= d.y;
  }
  return (float2)(u, v);
}

// Propagation along one row of patches (one work group of ps items): each patch takes its
// predecessor's vector when that fits better. Seeded first from the level's flow at the patch centres
// when U_ptr is given.
inline void propagate_row(bool forward, __global const float* U_ptr, int u_pitch, LEVEL_IMAGES, int ws,
                          __global float* S_ptr, int ps, int st, int hp, __local float* part) {
  const int row = get_group_id(0), lid = get_local_id(0);
  const int py0 = row * st;
  __global float* f = S_ptr + row * ws * 2;
  if (U_ptr != 0 && lid == 0) seed_row(U_ptr, u_pitch, f, ws, py0, st, hp);
  barrier(CLK_GLOBAL_MEM_FENCE);
  for (int k = 1; k < ws; ++k) {
    const int j = forward ? k : ws - 1 - k, nb = forward ? j - 1 : j + 1;
    const int px0 = j * st;
    const float other = group_cost(LEVEL_ARGS, px0, py0, ps, f[2 * nb], f[2 * nb + 1], part, lid);
    const float own = group_cost(LEVEL_ARGS, px0, py0, ps, f[2 * j], f[2 * j + 1], part, lid);
    barrier(CLK_GLOBAL_MEM_FENCE);
    if (other < own && lid == 0) {
      f[2 * j] = f[2 * nb];
      f[2 * j + 1] = f[2 * nb + 1];
    }
    barrier(CLK_GLOBAL_MEM_FENCE);
  }
}

// Forward propagation seeded from the level's flow.
__kernel void Knl_patch_inverse_search_fwd_1(__global const float* U_ptr, __global const uchar* I0_ptr,
                                             __global const uchar* I1_ptr, int u_pitch, int i1_pitch, int w, int h,
                                             int p, int ws, int hs, __global float* S_ptr, int patch_size,
                                             int patch_stride, int patch_size_half, int border_size) {
  __local float part[3 * MAX_PATCH];
  propagate_row(true, U_ptr, u_pitch, KERNEL_LEVEL, ws, S_ptr, patch_size, patch_stride, patch_size_half, part);
}

// Forward propagation from the vectors as they are (the second round).
__kernel void Knl_patch_inverse_search_fwd_ver0(__global const uchar* I0_ptr, __global const uchar* I1_ptr, int w,
                                                int h, int p, int ws, int hs, __global float* S_ptr, int i1_pitch,
                                                int patch_size, int patch_stride, int patch_size_half,
                                                int border_size) {
  __local float part[3 * MAX_PATCH];
  propagate_row(true, 0, 0, KERNEL_LEVEL, ws, S_ptr, patch_size, patch_stride, patch_size_half, part);
}

__kernel void Knl_patch_inverse_search_bwd_1(__global const uchar* I0_ptr, __global const uchar* I1_ptr, int w, int h,
                                             int p, int ws, int hs, __global float* S_ptr, int i1_pitch, int s_pitch,
                                             int patch_size, int patch_stride, int patch_size_half,
                                             int border_size) {
  __local float part[3 * MAX_PATCH];
  propagate_row(false, 0, 0, KERNEL_LEVEL, ws, S_ptr, patch_size, patch_stride, patch_size_half, part);
}

__kernel void Knl_patch_inverse_search_bwd_ver0(__global const uchar* I0_ptr, __global const uchar* I1_ptr, int w,
                                                int h, int p, int ws, int hs, __global float* S_ptr, int i1_pitch,
                                                int patch_size, int patch_stride, int patch_size_half,
                                                int border_size) {
  __local float part[3 * MAX_PATCH];
  propagate_row(false, 0, 0, KERNEL_LEVEL, ws, S_ptr, patch_size, patch_stride, patch_size_half, part);
}

// The descent of the patch of this work item, from and into its vector in S. A patch is one item of
// the range or a run of items (the range's width over ws), of which the first descends.
inline void descend_item(LEVEL_IMAGES, __global const short* gx, __global const short* gy, SUM_PLANES, int ws, int hs,
                         int iterations, __global float* S_ptr, int ps, int st) {
  const int per = max((int)get_global_size(0) / ws, 1);
  const int item = get_global_id(0), j = item / per, i = get_global_id(1);
  if (item % per != 0 || j >= ws || i >= hs) return;
  __global float* f = S_ptr + (i * ws + j) * 2;
  const float2 r = descend_one(LEVEL_ARGS, gx, gy, SUM_ARGS, i * ws + j, j * st, i * st, ps, iterations, f[0], f[1]);
  f[0] = r.x;
  f[1] = r.y;
}

// Descent of every patch, one work item each (after a forward propagation).
__kernel void Knl_patch_inverse_search_fwd_2(__global const float* U_ptr, __global const uchar* I0_ptr,
                                             __global const uchar* I1_ptr, __global const short* I0x_ptr,
                                             __global const short* I0y_ptr, SUM_PLANES, int u_pitch, int i1_pitch,
                                             int w, int h, int p, int ws, int hs, int num_inner_iter,
                                             __global float* S_ptr, int patch_size, int patch_stride,
                                             int patch_size_half, int border_size) {
  descend_item(KERNEL_LEVEL, I0x_ptr, I0y_ptr, SUM_ARGS, ws, hs, num_inner_iter, S_ptr, patch_size, patch_stride);
}

// The same after a backward propagation.
__kernel void Knl_patch_inverse_search_bwd_2(__global const uchar* I0_ptr, __global const uchar* I1_ptr,
                                             __global const short* I0x_ptr, __global const short* I0y_ptr,
                                             SUM_PLANES, int w, int h, int p, int ws, int hs, int num_inner_iter,
                                             __global float* S_ptr, int i1_pitch, int s_pitch, int patch_size,
                                             int patch_stride, int patch_size_half, int border_size) {
  descend_item(KERNEL_LEVEL, I0x_ptr, I0y_ptr, SUM_ARGS, ws, hs, num_inner_iter, S_ptr, patch_size, patch_stride);
}

// One scan of the propagation-only levels, one work item per line of patches: along a row (`along_rows`)
// or down a column, forward or backward, each patch takes its predecessor's vector when that costs less
// than the patch's cost in C. With U_ptr the line is first seeded from the level's flow and its costs
// computed.
inline void scan_line(bool along_rows, bool forward, __global const float* U_ptr, int u_pitch, LEVEL_IMAGES, int ws,
                      int hs, __global float* S_ptr, __global float* C_ptr, int ps, int st, int hp) {
  const int line = get_global_id(0);
  const int count = along_rows ? ws : hs;
  if (line >= (along_rows ? hs : ws)) return;
  if (U_ptr != 0) {
    const int py0 = line * st;
    seed_row(U_ptr, u_pitch, S_ptr + line * ws * 2, ws, py0, st, hp);
    for (int j = 0; j < ws; ++j) {
      __global const float* f = S_ptr + (line * ws + j) * 2;
      C_ptr[line * ws + j] = cost_one(LEVEL_ARGS, j * st, py0, ps, f[0], f[1]);
    }
  }
  for (int k = 1; k < count; ++k) {
    const int a = forward ? k : count - 1 - k, nb = forward ? a - 1 : a + 1;
    const int at = along_rows ? line * ws + a : a * ws + line;
    const int from = along_rows ? line * ws + nb : nb * ws + line;
    const int px0 = (along_rows ? a : line) * st, py0 = (along_rows ? line : a) * st;
    const float nu = S_ptr[2 * from], nv = S_ptr[2 * from + 1];
    const float other = cost_one(LEVEL_ARGS, px0, py0, ps, nu, nv);
    if (other < C_ptr[at]) {
      S_ptr[2 * at] = nu;
      S_ptr[2 * at + 1] = nv;
      C_ptr[at] = other;
    }
  }
}

// Scan 1: forward along each row, seeded from the level's flow.
__kernel void Knl_patch_inverse_search_fwd0_1(__global const float* U_ptr, __global const uchar* I0_ptr,
                                              __global const uchar* I1_ptr, int u_pitch, int i1_pitch, int w, int h,
                                              int p, int ws, int hs, __global float* S_ptr, __global float* C_ptr,
                                              int patch_size, int patch_stride, int patch_size_half,
                                              int border_size) {
  scan_line(true, true, U_ptr, u_pitch, KERNEL_LEVEL, ws, hs, S_ptr, C_ptr, patch_size, patch_stride, patch_size_half);
}

// Scan 2: backward up each column.
__kernel void Knl_patch_inverse_search_bwd_ver(__global const uchar* I0_ptr, __global const uchar* I1_ptr, int w, int h,
                                               int p, int ws, int hs, __global float* S_ptr, __global float* C_ptr,
                                               int i1_pitch, int s_pitch, int patch_size, int patch_stride,
                                               int patch_size_half, int border_size) {
  scan_line(false, false, 0, 0, KERNEL_LEVEL, ws, hs, S_ptr, C_ptr, patch_size, patch_stride, patch_size_half);
}

// Scan 3: forward down each column.
__kernel void Knl_patch_inverse_search_fwd_ver(__global const float* U_ptr, __global const uchar* I0_ptr,
                                               __global const uchar* I1_ptr, int u_pitch, int i1_pitch, int w, int h,
                                               int p, int ws, int hs, __global float* S_ptr, __global float* C_ptr,
                                               int patch_size, int patch_stride, int patch_size_half,
                                               int border_size) {
  scan_line(false, true, 0, 0, KERNEL_LEVEL, ws, hs, S_ptr, C_ptr, patch_size, patch_stride, patch_size_half);
}

// Scan 4: backward along each row.
__kernel void Knl_patch_inverse_search_bwd0_1(__global const uchar* I0_ptr, __global const uchar* I1_ptr, int w, int h,
                                              int p, int ws, int hs, __global float* S_ptr, __global float* C_ptr,
                                              int i1_pitch, int s_pitch, int patch_size, int patch_stride,
                                              int patch_size_half, int border_size) {
  scan_line(true, false, 0, 0, KERNEL_LEVEL, ws, hs, S_ptr, C_ptr, patch_size, patch_stride, patch_size_half);
}

// The current frame's level with a border of `border` pixels replicated around it.
__kernel void Knl_CopyMakeBoder(__global const uchar* pSrc, int src_width, int src_height, int src_pitch,
                                __global uchar* pDst, int dst_width, int dst_height, int dst_pitch, int border) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= dst_width || y >= dst_height) return;
  const int sx = clamp(x - border, 0, src_width - 1), sy = clamp(y - border, 0, src_height - 1);
  pDst[y * dst_pitch + x] = pSrc[sy * src_pitch + sx];
}

// Plain copies of an image of the same width, 4 values per work item.
__kernel void Knl_CopyDataUchar(__global const uchar* pSrc, int src_width, int src_height, int src_pitch,
                                __global uchar* pDst, int dst_width, int dst_height, int dst_pitch) {
  const int x0 = (int)get_global_id(0) * 4, y = get_global_id(1);
  if (y >= min(src_height, dst_height)) return;
  for (int x = x0; x < item_end(x0, 4, dst_width); ++x) pDst[y * dst_pitch + x] = pSrc[y * src_pitch + x];
}

__kernel void Knl_CopyDataFloat(__global const float* pSrc, int src_width, int src_height, int src_pitch,
                                __global float* pDst, int dst_width, int dst_height, int dst_pitch) {
  const int x0 = (int)get_global_id(0) * 4, y = get_global_id(1);
  if (y >= min(src_height, dst_height)) return;
  for (int x = x0; x < item_end(x0, 4, dst_width); ++x) pDst[y * dst_pitch + x] = pSrc[y * src_pitch + x];
}

// Clears a float plane, 4 values per work item.
__kernel void Knl_SetZero(__global float* pSrc, int src_width, int src_pitch) {
  const int x0 = (int)get_global_id(0) * 4, y = get_global_id(1);
  for (int x = x0; x < min(src_width, x0 + 4); ++x) pSrc[y * src_pitch + x] = 0.0f;
}

// The per-pixel flow of a level (pairs, u_pitch floats a row): the vectors of the patches that cover
// the pixel, each weighted by how well it maps the pixel.
__kernel void Knl_densification(__global const float* S_ptr, __global const uchar* i0, __global const uchar* i1,
                                int w, int h, int p, int ws, __global float* U_ptr, int u_pitch, int patch_size,
                                int patch_stride, int patch_size_half, int border_size) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= w || y >= h) return;
  const int ps = patch_size, st = patch_stride, hs = (h - ps) / st + 1;
  const int ia = min(max(0, (y - ps + st) / st), hs - 1), ib = min(y / st, hs - 1);
  const int ja = min(max(0, (x - ps + st) / st), ws - 1), jb = min(x / st, ws - 1);
  float su = 0.0f, sv = 0.0f, sw = 0.0f;
  for (int i = ia; i <= ib; ++i)
    for (int j = ja; j <= jb; ++j) {
      const float pu = S_ptr[(i * ws + j) * 2], pv = S_ptr[(i * ws + j) * 2 + 1];
      const float d = sample(i1, h, w, (float)x + pu, (float)y + pv) - (float)i0[y * p + x];
      const float wt = 1.0f / fmax(1.0f, fabs(d));
      su += wt * pu;
      sv += wt * pv;
      sw += wt;
    }
  U_ptr[y * u_pitch + 2 * x] = su / sw;
  U_ptr[y * u_pitch + 2 * x + 1] = sv / sw;
}

// Bilinear resize of a flow field of (x, y) pairs, both components multiplied by `scale`. Steps and
// offsets in bytes, columns in pairs.
__kernel void Knl_ResizeLN(__global const uchar* srcptr, int src_step, int src_offset, int src_rows, int src_cols,
                           __global uchar* dstptr, int dst_step, int dst_offset, int dst_rows, int dst_cols,
                           float ifx, float ify, float scale) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x >= dst_cols || y >= dst_rows) return;
  const float sy = fmin(fmax(((float)y + 0.5f) * ify - 0.5f, 0.0f), (float)(src_rows - 1));
  const int y0 = (int)sy, y1 = min(y0 + 1, src_rows - 1);
  const float wy = sy - (float)y0;
  const float sx = fmin(fmax(((float)x + 0.5f) * ifx - 0.5f, 0.0f), (float)(src_cols - 1));
  const int x0 = (int)sx, x1 = min(x0 + 1, src_cols - 1);
  const float wx = sx - (float)x0;
  __global const float2* r0 = (__global const float2*)(srcptr + src_offset + y0 * src_step);
  __global const float2* r1 = (__global const float2*)(srcptr + src_offset + y1 * src_step);
  __global float2* out = (__global float2*)(dstptr + dst_offset + y * dst_step);
  const float2 top = r0[x0] + (r0[x1] - r0[x0]) * wx, bottom = r1[x0] + (r1[x1] - r1[x0]) * wx;
  out[x] = (top + (bottom - top) * wy) * scale;
}

// The window's flow, smoothed by a 3 x 3 box with its border replicated, into the frame's field at
// (xoffset, yoffset). Each work item writes 8 values (4 pixels) of a row, the row's last item those past
// the others too. Widths and pitches in floats.
__kernel void Knl_BoxC2(__global const float* pSrc, int src_width, int src_height, int src_pitch,
                        __global float* pDst, int dst_width, int dst_height,
                        int dst_pitch WINDOW_OFFSETS(xoffset, yoffset)) {
#ifdef PLANE_LAUNCHES
  const int xoffset = 0, yoffset = 0;
#endif
  const int cols = src_width / 2, y = get_global_id(1);
  if (y >= src_height) return;
  const int ym = max(y - 1, 0), yp = min(y + 1, src_height - 1);
  const int x0 = (int)get_global_id(0) * 4;
  for (int x = x0; x < item_end(x0, 4, cols); ++x) {
    const int xm = max(x - 1, 0), xp = min(x + 1, cols - 1);
    for (int c = 0; c < 2; ++c) {
      float sum = 0.0f;
      for (int r = 0; r < 3; ++r) {
        __global const float* row = pSrc + (r == 0 ? ym : r == 1 ? y : yp) * src_pitch + c;
        sum += (row[2 * xm] + row[2 * x]) + row[2 * xp];
      }
      pDst[(yoffset + y) * dst_pitch + 2 * (xoffset + x) + c] = sum / 9.0f;
    }
  }
}
