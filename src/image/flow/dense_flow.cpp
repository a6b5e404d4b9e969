/*
 * Computes a dense optical flow between two 8-bit images by a coarse-to-fine search over
 * overlapping patches. setReference builds the reference's pyramid with its gradients and patch
 * sums once; search can then be called for several current images of the same size. At each level,
 * from coarsest to finest, search seeds the patches from the flow found so far, improves them in
 * searchLevel, blends them into a flow per pixel with densify, and scales that up for the next
 * level. Flows are stored as interleaved u, v pairs in pixels of their own level, and point from
 * the reference into the current image.
 */
#include "image/flow/dense_flow.h"

#include <algorithm>
#include <cmath>

namespace vorta::flow {
namespace {

// Below this the patch has too little texture to fix a direction.
constexpr float kMinDeterminant = 1e-6f;
// The planes follow one another in the order gx², gy², gx·gy, gx, gy; patchSums writes them so and
// descend reads them so.
constexpr int kSums = 5;

// Bilinear sample with the position clamped into the image.
float sample(const Grid<uint8_t>& img, float x, float y) {
  // fmax also turns a NaN into 0, so the integer conversion below stays defined.
  x = std::fmin(std::fmax(x, 0.0f), static_cast<float>(img.cols - 1));
  y = std::fmin(std::fmax(y, 0.0f), static_cast<float>(img.rows - 1));
  // The left neighbour stops at cols - 2, so the last column is reached by a full weight: with 10
  // columns, x = 9 gives x0 = 8 and fx = 1. In a one-column image both neighbours are column 0.
  const int x0 = std::min(static_cast<int>(x), img.cols - 2 < 0 ? 0 : img.cols - 2);
  const int y0 = std::min(static_cast<int>(y), img.rows - 2 < 0 ? 0 : img.rows - 2);
  const int x1 = std::min(x0 + 1, img.cols - 1), y1 = std::min(y0 + 1, img.rows - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const float a = img.at(y0, x0), b = img.at(y0, x1), c = img.at(y1, x0), d = img.at(y1, x1);
  const float top = a + (b - a) * fx;
  const float bottom = c + (d - c) * fx;
  return top + (bottom - top) * fy;
}

// The levels' images as the search reads them.
float value(const Grid<uint8_t>& img, int y, int x) { return static_cast<float>(img.at(y, x)); }

// The derivative a Sobel code stands for.
float grad(const Grid<int16_t>& g, int y, int x) { return static_cast<float>(g.at(y, x)) * 0.125f; }

// The residual of reference pixel (x, y) moved by (u, v), read in the current frame's copy with a border
// of b pixels.
float residual(const Grid<uint8_t>& i0, const Grid<uint8_t>& i1e, int b, int x, int y, float u, float v) {
  // The bordered copy is shifted by b, so b is added to the position to meet the same pixel.
  return sample(i1e, static_cast<float>(x + b) + u, static_cast<float>(y + b) + v) - value(i0, y, x);
}

// Sum of squared mean-normalised residuals of a patch at flow (u, v). Sums go by rows: each row's
// partial sums, then the rows in order.
float patchCost(const Grid<uint8_t>& i0, const Grid<uint8_t>& i1e, int b, int px, int py, int ps, float u,
                float v) {
  float sum = 0.0f, sq = 0.0f;
  for (int y = 0; y < ps; ++y) {
    float rs = 0.0f, rq = 0.0f;
    for (int x = 0; x < ps; ++x) {
      const float r = residual(i0, i1e, b, px + x, py + y, u, v);
      rs += r;
      rq += r * r;
    }
    sum += rs;
    sq += rq;
  }
  const float n = static_cast<float>(ps * ps);
  // Taking off the mean's part makes the cost blind to a constant brightness change: 64 residuals
  // of 5 give 1600 - 320 * 320 / 64 = 0.
  return sq - sum * sum / n;
}

// Gauss-Newton descent of one patch from (u, v), with the patch's mean difference taken out. `s` is
// the patch's first sum; the other four follow at multiples of `plane`.
void descend(const Grid<uint8_t>& i0, const Grid<int16_t>& gx, const Grid<int16_t>& gy, const float* s,
             size_t plane, const Grid<uint8_t>& i1e, int b, int px, int py, int ps, int iterations, float* u,
             float* v) {
  const float n = static_cast<float>(ps * ps);
  const float sxx = s[0], syy = s[plane], sxy = s[2 * plane], sx = s[3 * plane], sy = s[4 * plane];
  // Centred sums, as if the mean gradient had been subtracted at each pixel first. They depend on
  // the reference alone, so one matrix serves all iterations.
  const float hxx = sxx - sx * sx / n, hyy = syy - sy * sy / n, hxy = sxy - sx * sy / n;
  const float det = hxx * hyy - hxy * hxy;
  // In a flat patch, or one whose gradients all share a direction, the system has no single
  // solution, and dividing by det would throw the flow far off. The seed is kept as it came.
  if (std::fabs(det) < kMinDeterminant) return;
  // Runs the full number of iterations; there is no early stop and no limit on a step's length.
  for (int it = 0; it < iterations; ++it) {
    float sr = 0.0f, tx = 0.0f, ty = 0.0f;
    for (int y = 0; y < ps; ++y) {
      float rr = 0.0f, rx = 0.0f, ry = 0.0f;
      for (int x = 0; x < ps; ++x) {
        const float r = residual(i0, i1e, b, px + x, py + y, *u, *v);
        rr += r;
        rx += grad(gx, py + y, px + x) * r;
        ry += grad(gy, py + y, px + x) * r;
      }
      sr += rr;
      tx += rx;
      ty += ry;
    }
    // The residuals' mean is removed here in the same way, to match the centred matrix.
    const float bx = tx - sx * sr / n, by = ty - sy * sr / n;
    // Solves the 2 x 2 system directly. Both steps are computed before either flow component
    // changes. With hxx 4, hyy 2, hxy 0, bx 2 and by 1, det is 8 and both steps are 0.5.
    const float du = (hyy * bx - hxy * by) / det, dv = (hxx * by - hxy * bx) / det;
    *u -= du;
    *v -= dv;
  }
}

}  // namespace

// Returns the last level to search, or -1 when the settings or the image size allow none.
int coarsestLevel(int w, int h, const DisSettings& s) {
  if (s.finest < 0 || s.finest >= kMaxLevels) return -1;
  const int p0 = s.at(s.finest).patch;
  if (p0 < 1 || (w >> s.finest) < p0 || (h >> s.finest) < p0) return -1;
  int c = s.coarsest;
  if (c == kDepthOfWindow) {
    // The depth follows from the image: the short side must still hold a patch, and the long side
    // should shrink to about 128. For 1000 x 750 and a patch of 8, byMin is 6 and byMax is 3, so
    // level 3 is chosen.
    const double patch = p0;
    const int byMin = static_cast<int>(std::floor(std::log2(static_cast<double>(std::min(w, h)) / patch)));
    const int byMax =
        static_cast<int>(std::floor(std::log2(static_cast<double>(std::max(w, h)) / 128.0) + 0.5));
    c = std::max(s.finest, std::min(byMin, byMax));
  }
  c = std::min(c, kMaxLevels - 1);
  // The levels as the pyramid makes them; the search stops above the first that cannot hold its patch.
  int rows = h >> s.finest, cols = w >> s.finest;
  // Halves with the same integer division as setReference, so the sizes tested here are those it
  // will build.
  for (int l = s.finest; l <= c; ++l, rows /= 2, cols /= 2) {
    const int p = s.at(l).patch;
    // The last level that fitted becomes the coarsest; if the finest itself fails, there is none.
    if (p < 1 || rows < p || cols < p) return l - 1 < s.finest ? -1 : l - 1;
  }
  // Also catches a requested coarsest level below the finest.
  return c < s.finest ? -1 : c;
}

DisSettings settingsOf(const OclDisPara& r, int coarsest, const int32_t (&type)[kTypedScales],
                       SearchTypes types) {
  constexpr int kPasses = 2;
  DisSettings s;
  s.finest = r.finest_scale;
  s.coarsest = coarsest;
  // The configured count is shared between two passes, rounded down: 25 gives 12 for each.
  s.iterations = r.grad_descent_iter / kPasses;
  for (int l = 0; l < kMaxLevels; ++l) {
    LevelSettings& ls = s.levels[l];
    ls = {r.patch_size[l], r.patch_stride[l], r.patch_size_half[l], r.border_size[l], types.ofOther};
    // The type table covers only the first kTypedScales levels, so the index is checked before it
    // is read.
    if (l < kTypedScales && type[l] == 1) ls.type = types.ofOne;
  }
  return s;
}

// Lists, for each target cell, the source cells it covers and their shares. For 5 cells to 2
// (scale 2.5), target 0 takes cells 0, 1, 2 with 0.4, 0.4, 0.2, and target 1 takes 2, 3, 4 with
// 0.2, 0.4, 0.4.
void computeResizeAreaTab(int ssize, int dsize, int32_t* map, float* alpha, int32_t* ofs, double scale) {
  constexpr double kEdge = 0.001;
  int k = 0;
  ofs[0] = 0;
  for (int d = 0; d < dsize; ++d) {
    const double f1 = d * scale, f2 = f1 + scale;
    // The last target cell may reach past the source; dividing by the covered length keeps its
    // weights adding up to 1.
    const double cell = std::min(scale, ssize - f1);
    int s1 = static_cast<int>(std::ceil(f1));
    const int s2 = std::min(static_cast<int>(std::floor(f2)), ssize - 1);
    s1 = std::min(s1, s2);
    // Slivers under 0.001 of a cell come from rounding in f1 and f2 and get no entry.
    if (s1 - f1 > kEdge) {
      map[k] = s1 - 1;
      alpha[k++] = static_cast<float>((s1 - f1) / cell);
    }
    for (int sx = s1; sx < s2; ++sx) {
      map[k] = sx;
      alpha[k++] = static_cast<float>(1.0 / cell);
    }
    if (f2 - s2 > kEdge) {
      map[k] = s2;
      alpha[k++] = static_cast<float>(std::min(std::min(f2 - s2, 1.0), cell) / cell);
    }
    // The entries of target d are those from ofs[d] up to, but not including, ofs[d + 1].
    ofs[d + 1] = k;
  }
}

AreaTables areaTables(int srcCols, int srcRows, int dstCols, int dstRows) {
  AreaTables t{srcCols, srcRows, dstCols, dstRows, {}, {}, {}};
  // One array holds dstCols + 1 column offsets, then dstRows + 1 row offsets. map and alpha
  // likewise keep the columns first, in 2 * srcCols places, because when shrinking a source cell
  // is shared by at most two targets.
  t.ofs.assign(static_cast<size_t>(dstCols) + dstRows + 2, 0);
  t.map.assign(2 * (static_cast<size_t>(srcCols) + srcRows), 0);
  t.alpha.assign(t.map.size(), 0.0f);
  OclResizeAreaTable(srcCols, dstCols, t.map.data(), t.alpha.data(), t.ofs.data(),
                     static_cast<double>(srcCols) / dstCols);
  // The row offsets count from the start of the row part, so readers must add 2 * srcCols to the
  // map and alpha pointers.
  OclResizeAreaTable(srcRows, dstRows, t.map.data() + 2 * srcCols, t.alpha.data() + 2 * srcCols,
                     t.ofs.data() + dstCols + 1, static_cast<double>(srcRows) / dstRows);
  return t;
}

// src must have the size the tables were made for, since their indices are used unchecked.
void resizeArea(const Grid<uint8_t>& src, const AreaTables& t, Grid<uint8_t>& dst) {
  dst.resize(t.dstRows, t.dstCols);
  const int32_t* xofs = t.ofs.data();
  const int32_t* yofs = xofs + t.dstCols + 1;
  const int32_t* ymap = t.map.data() + 2 * t.srcCols;
  const float* yalpha = t.alpha.data() + 2 * t.srcCols;
  for (int y = 0; y < t.dstRows; ++y)
    for (int x = 0; x < t.dstCols; ++x) {
      float sum = 0.0f;
      for (int ky = yofs[y]; ky < yofs[y + 1]; ++ky) {
        float row = 0.0f;
        for (int kx = xofs[x]; kx < xofs[x + 1]; ++kx)
          row += static_cast<float>(src.at(ymap[ky], t.map[kx])) * t.alpha[kx];
        sum += row * yalpha[ky];
      }
      // Rounds before the cast, which would otherwise cut off the fraction; the clamp catches sums
      // that rounding lifts above 255.
      dst.at(y, x) = static_cast<uint8_t>(std::clamp(std::nearbyint(sum), 0.0f, 255.0f));
    }
}

void spatialGradient(const Grid<uint8_t>& img, Grid<int16_t>& gx, Grid<int16_t>& gy) {
  gx.resize(img.rows, img.cols);
  gy.resize(img.rows, img.cols);
  for (int y = 0; y < img.rows; ++y) {
    // The edge row stands in for the missing one, so a border pixel uses a one-sided difference
    // with the same weights.
    const int ym = std::max(y - 1, 0), yp = std::min(y + 1, img.rows - 1);
    for (int x = 0; x < img.cols; ++x) {
      const int xm = std::max(x - 1, 0), xp = std::min(x + 1, img.cols - 1);
      auto at = [&](int r, int c) { return static_cast<int>(img.at(r, c)); };
      // A ramp of 1 per pixel gives 2 + 2 * 2 + 2 = 8, which grad scales back to 1. The largest
      // value is 4 * 255 = 1020, well within int16.
      gx.at(y, x) = static_cast<int16_t>((at(ym, xp) - at(ym, xm)) + 2 * (at(y, xp) - at(y, xm)) +
                                         (at(yp, xp) - at(yp, xm)));
      gy.at(y, x) = static_cast<int16_t>((at(yp, xm) - at(ym, xm)) + 2 * (at(yp, x) - at(ym, x)) +
                                         (at(yp, xp) - at(ym, xp)));
    }
  }
}

// Works in two steps so that overlapping patches share their row sums. The caller must choose ws
// and hs so that the last patch still ends inside the image.
void patchSums(const Grid<int16_t>& gx, const Grid<int16_t>& gy, int ps, int st, int ws, int hs,
               float* sums) {
  const int rows = gx.rows;
  // Holds, for each image row and patch column, the five sums over that patch's width.
  std::vector<float> aux(static_cast<size_t>(kSums) * rows * ws);
  const size_t auxPlane = static_cast<size_t>(rows) * ws, plane = static_cast<size_t>(hs) * ws;
  for (int y = 0; y < rows; ++y)
    for (int j = 0; j < ws; ++j) {
      float s[kSums] = {0, 0, 0, 0, 0};
      for (int x = j * st; x < j * st + ps; ++x) {
        const float a = grad(gx, y, x), b = grad(gy, y, x);
        s[0] += a * a;
        s[1] += b * b;
        s[2] += a * b;
        s[3] += a;
        s[4] += b;
      }
      for (int c = 0; c < kSums; ++c) aux[c * auxPlane + static_cast<size_t>(y) * ws + j] = s[c];
    }
  // Adds ps of those row sums for each patch. With a patch of 8 and a stride of 4, an inner row's
  // sums serve two patch rows.
  for (int j = 0; j < ws; ++j)
    for (int i = 0; i < hs; ++i) {
      float s[kSums] = {0, 0, 0, 0, 0};
      for (int y = i * st; y < i * st + ps; ++y)
        for (int c = 0; c < kSums; ++c) s[c] += aux[c * auxPlane + static_cast<size_t>(y) * ws + j];
      for (int c = 0; c < kSums; ++c) sums[c * plane + static_cast<size_t>(i) * ws + j] = s[c];
    }
}

// Searches one row of patches, left to right and then back. It touches only this row's flows, so
// rows do not depend on one another.
void searchRow(const Grid<uint8_t>& i0, const Grid<int16_t>& gx, const Grid<int16_t>& gy, const float* sums,
               const Grid<uint8_t>& i1e, int b, int ps, int st, int ws, int hs, int row, int iterations,
               float* flow) {
  const int py = row * st;
  float* f = flow + static_cast<size_t>(row) * ws * 2;
  const size_t plane = static_cast<size_t>(ws) * hs;
  const float* s = sums + static_cast<size_t>(row) * ws;
  auto pass = [&](int j, int neighbour) {
    const int px = j * st;
    float u = f[2 * j], v = f[2 * j + 1];
    if (neighbour >= 0 && neighbour < ws) {
      const float nu = f[2 * neighbour], nv = f[2 * neighbour + 1];
      // The neighbour was updated just before in this same pass, so a good flow can travel along
      // the row. On a tie the patch keeps its own flow. The descent then starts from the winner.
      if (patchCost(i0, i1e, b, px, py, ps, nu, nv) < patchCost(i0, i1e, b, px, py, ps, u, v)) u = nu, v = nv;
    }
    descend(i0, gx, gy, s + j, plane, i1e, b, px, py, ps, iterations, &u, &v);
    f[2 * j] = u;
    f[2 * j + 1] = v;
  };
  // The first patch of each direction has no neighbour yet, and its index falls outside the range
  // tested in pass.
  for (int j = 0; j < ws; ++j) pass(j, j - 1);
  for (int j = ws - 1; j >= 0; --j) pass(j, j + 1);
}

// Hands flows along a row without any descent. Patches are updated in place, so one good flow can
// cross the whole row in a single call.
void propagateRow(const Grid<uint8_t>& i0, const Grid<uint8_t>& i1e, int b, int ps, int st, int ws, int row,
                  bool forward, float* flow) {
  const int py = row * st;
  float* f = flow + static_cast<size_t>(row) * ws * 2;
  for (int k = 1; k < ws; ++k) {
    // With ws 5, forward visits 1, 2, 3, 4 and looks left; backward visits 3, 2, 1, 0 and looks
    // right.
    const int j = forward ? k : ws - 1 - k, nb = forward ? j - 1 : j + 1;
    const int px = j * st;
    if (patchCost(i0, i1e, b, px, py, ps, f[2 * nb], f[2 * nb + 1]) <
        patchCost(i0, i1e, b, px, py, ps, f[2 * j], f[2 * j + 1]))
      f[2 * j] = f[2 * nb], f[2 * j + 1] = f[2 * nb + 1];
  }
}

// Refines a single patch from its own flow only, so the order in which patches are visited does
// not matter.
void descendPatch(const Grid<uint8_t>& i0, const Grid<int16_t>& gx, const Grid<int16_t>& gy,
                  const float* sums, const Grid<uint8_t>& i1e, int b, int ps, int st, int ws, int hs, int row,
                  int col, int iterations, float* flow) {
  const size_t at = static_cast<size_t>(row) * ws + col;
  descend(i0, gx, gy, sums + at, static_cast<size_t>(ws) * hs, i1e, b, col * st, row * st, ps, iterations,
          &flow[2 * at], &flow[2 * at + 1]);
}

void scanLine(const Grid<uint8_t>& i0, const Grid<uint8_t>& i1e, int b, int ps, int st, int ws, int hs,
              int line, bool alongRows, bool forward, bool seeded, float* flow, float* cost) {
  // Fills the stored costs of row `line`, whatever alongRows says, so seeding belongs to a scan
  // along rows that covers all of them.
  if (seeded)
    for (int j = 0; j < ws; ++j) {
      const size_t at = static_cast<size_t>(line) * ws + j;
      cost[at] = patchCost(i0, i1e, b, j * st, line * st, ps, flow[2 * at], flow[2 * at + 1]);
    }
  // A line is a row of patches or a column of them; at and from turn either case into row-major
  // indices.
  const int count = alongRows ? ws : hs;
  for (int k = 1; k < count; ++k) {
    const int a = forward ? k : count - 1 - k, nb = forward ? a - 1 : a + 1;
    const size_t at = alongRows ? static_cast<size_t>(line) * ws + a : static_cast<size_t>(a) * ws + line;
    const size_t from = alongRows ? static_cast<size_t>(line) * ws + nb : static_cast<size_t>(nb) * ws + line;
    const int px = (alongRows ? a : line) * st, py = (alongRows ? line : a) * st;
    const float other = patchCost(i0, i1e, b, px, py, ps, flow[2 * from], flow[2 * from + 1]);
    if (other < cost[at]) {
      flow[2 * at] = flow[2 * from];
      flow[2 * at + 1] = flow[2 * from + 1];
      // The cost must change together with the flow, because later scans compare against it
      // without computing it again.
      cost[at] = other;
    }
  }
}

// Repeats the edge pixels b deep on all sides, so pixel (y, x) of src lies at (y + b, x + b) of
// dst.
void copyMakeBorder(const Grid<uint8_t>& src, int b, Grid<uint8_t>& dst) {
  dst.resize(src.rows + 2 * b, src.cols + 2 * b);
  for (int y = 0; y < dst.rows; ++y)
    for (int x = 0; x < dst.cols; ++x)
      dst.at(y, x) = src.at(std::clamp(y - b, 0, src.rows - 1), std::clamp(x - b, 0, src.cols - 1));
}

void densify(const Grid<uint8_t>& i0, const Grid<uint8_t>& i1, const float* patches, int ps, int st, int ws,
             int hs, Grid<float>& u) {
  u.resize(i0.rows, 2 * i0.cols);
  for (int y = 0; y < i0.rows; ++y) {
    // Finds the patches that cover row y. With a patch of 8 and a stride of 4, row 10 gets patches
    // 1 and 2, which start at 4 and 8. Rows past the last patch use that patch. The stride must
    // not exceed the patch, or rows between two patches would have none and sw would be 0.
    const int ia = std::min(std::max(0, (y - ps + st) / st), hs - 1), ib = std::min(y / st, hs - 1);
    for (int x = 0; x < i0.cols; ++x) {
      const int ja = std::min(std::max(0, (x - ps + st) / st), ws - 1), jb = std::min(x / st, ws - 1);
      float su = 0.0f, sv = 0.0f, sw = 0.0f;
      for (int i = ia; i <= ib; ++i)
        for (int j = ja; j <= jb; ++j) {
          const float pu = patches[(static_cast<size_t>(i) * ws + j) * 2];
          const float pv = patches[(static_cast<size_t>(i) * ws + j) * 2 + 1];
          const float d =
              sample(i1, static_cast<float>(x) + pu, static_cast<float>(y) + pv) - value(i0, y, x);
          // A patch whose flow predicts the pixel badly counts less: a difference of 10 weighs
          // 0.1. Differences up to 1 weigh the same, which also avoids a division by zero.
          const float w = 1.0f / std::fmax(1.0f, std::fabs(d));
          su += w * pu;
          sv += w * pv;
          sw += w;
        }
      u.at(y, 2 * x) = su / sw;
      u.at(y, 2 * x + 1) = sv / sw;
    }
  }
}

// Enlarges the field bilinearly and multiplies the vectors by scale, since a displacement spans
// more pixels in a larger image. src and dst must be different grids, as dst is resized first.
void resizeFlow(const Grid<float>& src, int rows, int cols, float scale, Grid<float>& dst) {
  dst.resize(rows, 2 * cols);
  const int sw = src.cols / 2;
  const float fx = static_cast<float>(sw) / static_cast<float>(cols);
  const float fy = static_cast<float>(src.rows) / static_cast<float>(rows);
  for (int y = 0; y < rows; ++y) {
    // Aligns pixel centres: going from 4 rows to 8, row 3 falls at 3.5 * 0.5 - 0.5 = 1.25, a
    // quarter of the way from row 1 to row 2. Row 0 would fall at -0.25 and is clamped.
    const float sy = std::fmin(std::fmax((static_cast<float>(y) + 0.5f) * fy - 0.5f, 0.0f),
                               static_cast<float>(src.rows - 1));
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, src.rows - 1);
    const float wy = sy - static_cast<float>(y0);
    for (int x = 0; x < cols; ++x) {
      const float sx =
          std::fmin(std::fmax((static_cast<float>(x) + 0.5f) * fx - 0.5f, 0.0f), static_cast<float>(sw - 1));
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, sw - 1);
      const float wx = sx - static_cast<float>(x0);
      for (int c = 0; c < 2; ++c) {
        const float top = src.at(y0, 2 * x0 + c) + (src.at(y0, 2 * x1 + c) - src.at(y0, 2 * x0 + c)) * wx;
        const float bottom = src.at(y1, 2 * x0 + c) + (src.at(y1, 2 * x1 + c) - src.at(y1, 2 * x0 + c)) * wx;
        dst.at(y, 2 * x + c) = (top + (bottom - top) * wy) * scale;
      }
    }
  }
}

namespace {

// Copies the rows without their padding; step is in bytes, which here equals pixels.
Grid<uint8_t> window(const uint8_t* gray, int rows, int cols, int step) {
  Grid<uint8_t> g;
  g.resize(rows, cols);
  for (int y = 0; y < rows; ++y)
    std::copy(gray + static_cast<size_t>(y) * step, gray + static_cast<size_t>(y) * step + cols,
              g.v.begin() + static_cast<std::ptrdiff_t>(y) * cols);
  return g;
}

}  // namespace

// Takes a 3 x 3 mean of each component. Edge rows and columns are repeated, so the divisor is 9
// everywhere. out needs rows * cols * 2 floats, without padding.
void boxFlow(const Grid<float>& u, float* out) {
  const int rows = u.rows, cols = u.cols / 2;
  for (int y = 0; y < rows; ++y) {
    const int ys[3] = {std::max(y - 1, 0), y, std::min(y + 1, rows - 1)};
    for (int x = 0; x < cols; ++x) {
      const int xm = std::max(x - 1, 0), xp = std::min(x + 1, cols - 1);
      for (int c = 0; c < 2; ++c) {
        float sum = 0.0f;
        for (const int r : ys) sum += (u.at(r, 2 * xm + c) + u.at(r, 2 * x + c)) + u.at(r, 2 * xp + c);
        out[(static_cast<size_t>(y) * cols + x) * 2 + c] = sum / 9.0f;
      }
    }
  }
}

bool DenseFlow::setReference(const uint8_t* gray, int rows, int cols, int step) {
  coarsest_ = coarsestLevel(cols, rows, s_);
  rows_ = rows;
  cols_ = cols;
  // Cleared before the check, so after a refused size search() finds no levels and does nothing.
  levels_.clear();
  if (coarsest_ < 0) return false;
  // The finest level is the window at 2^-finest, each coarser one half the level below it.
  const Grid<uint8_t> base = window(gray, rows, cols, step);
  for (int l = s_.finest; l <= coarsest_; ++l) {
    const LevelSettings& ls = s_.at(l);
    // May refer to the last element of levels_, so it must not be used after the push_back below,
    // which can move the elements.
    const Grid<uint8_t>& src = l == s_.finest ? base : levels_.back().i0;
    // With finest 1, a 1000 x 750 image gives 500 x 375, then 250 x 187, then 125 x 93.
    const int r = l == s_.finest ? rows >> l : src.rows / 2, c = l == s_.finest ? cols >> l : src.cols / 2;
    Level lv;
    lv.tables = areaTables(src.cols, src.rows, c, r);
    resizeArea(src, lv.tables, lv.i0);
    spatialGradient(lv.i0, lv.gx, lv.gy);
    // Counts the patches that fit entirely: 250 columns, patch 8 and stride 4 give 61.
    // coarsestLevel has made sure that at least one fits.
    lv.ws = (lv.i0.cols - ls.patch) / ls.step() + 1;
    lv.hs = (lv.i0.rows - ls.patch) / ls.step() + 1;
    lv.sums.resize(static_cast<size_t>(lv.ws) * lv.hs * kSums);
    patchSums(lv.gx, lv.gy, ls.patch, ls.step(), lv.ws, lv.hs, lv.sums.data());
    levels_.push_back(std::move(lv));
  }
  return true;
}

DenseFlow::LevelShape DenseFlow::shape(int level) const {
  // at() throws for a level outside the pyramid, also below the finest, where the cast makes a
  // huge index.
  const Level& lv = levels_.at(static_cast<size_t>(level - s_.finest));
  return {lv.i0.rows, lv.i0.cols, lv.hs, lv.ws};
}

// patches holds the starting flows on entry and the improved ones on return. The level is not
// checked here.
void DenseFlow::searchLevel(int level, const Grid<uint8_t>& i1, float* patches) const {
  const Level& lv = levels_[static_cast<size_t>(level - s_.finest)];
  const LevelSettings& ls = s_.at(level);
  const int ps = ls.patch, st = ls.step(), b = ls.border, it = s_.iterations;
  Grid<uint8_t> i1e;
  copyMakeBorder(i1, b, i1e);
  auto descendAll = [&] {
    for (int i = 0; i < lv.hs; ++i)
      for (int j = 0; j < lv.ws; ++j)
        descendPatch(lv.i0, lv.gx, lv.gy, lv.sums.data(), i1e, b, ps, st, lv.ws, lv.hs, i, j, it, patches);
  };
  switch (ls.type) {
    case SearchType::kRowPasses:
      for (int i = 0; i < lv.hs; ++i)
        searchRow(lv.i0, lv.gx, lv.gy, lv.sums.data(), i1e, b, ps, st, lv.ws, lv.hs, i, it, patches);
      break;
    case SearchType::kDescentPasses:
    // Each direction spreads flows along the rows and then refines all patches; kTwoRounds does
    // the whole sequence twice.
    case SearchType::kTwoRounds:
      for (int round = 0; round < (ls.type == SearchType::kTwoRounds ? 2 : 1); ++round)
        for (const bool forward : {true, false}) {
          for (int i = 0; i < lv.hs; ++i) propagateRow(lv.i0, i1e, b, ps, st, lv.ws, i, forward, patches);
          descendAll();
        }
      break;
    // Uses no descent: it only chooses among the flows it was given, so seeds that are all zero
    // stay zero.
    case SearchType::kPropagation: {
      std::vector<float> cost(static_cast<size_t>(lv.ws) * lv.hs);
      struct Scan {
        bool alongRows, forward;
      };
      // Rows left to right, columns upward, columns downward, rows right to left. The first entry
      // must run along rows, because that scan also fills the cost array.
      constexpr Scan kScans[] = {{true, true}, {false, false}, {false, true}, {true, false}};
      for (const Scan& sc : kScans)
        for (int line = 0; line < (sc.alongRows ? lv.hs : lv.ws); ++line)
          scanLine(lv.i0, i1e, b, ps, st, lv.ws, lv.hs, line, sc.alongRows, sc.forward, &sc == kScans,
                   patches, cost.data());
      break;
    }
  }
}

// gray must have the size given to setReference, and flow must hold rows * cols * 2 floats. flow
// stays untouched when there is no pyramid.
void DenseFlow::search(const uint8_t* gray, int step, float* flow) {
  if (levels_.empty()) return;
  const int rows = rows_, cols = cols_;
  // The current pyramid through the reference's tables.
  std::vector<Grid<uint8_t>> cur(levels_.size());
  const Grid<uint8_t> base = window(gray, rows, cols, step);
  // Using the same tables gives both pyramids equal sizes at each level, which the pixel
  // comparisons need.
  for (size_t k = 0; k < levels_.size(); ++k)
    resizeArea(k == 0 ? base : cur[k - 1], levels_[k].tables, cur[k]);
  Grid<float> u;
  for (int k = static_cast<int>(levels_.size()) - 1; k >= 0; --k) {
    const Level& lv = levels_[k];
    const LevelSettings& ls = s_.at(k + s_.finest);
    // The coarsest level has no earlier flow and starts from zero motion.
    std::vector<float> patches(static_cast<size_t>(lv.ws) * lv.hs * 2, 0.0f);
    if (!u.v.empty()) {
      for (int i = 0; i < lv.hs; ++i)
        for (int j = 0; j < lv.ws; ++j) {
          // Seeds the patch with the flow at its centre; u was already brought to this level's
          // size at the end of the previous turn.
          const int cy = i * ls.step() + ls.half, cx = j * ls.step() + ls.half;
          patches[(static_cast<size_t>(i) * lv.ws + j) * 2] = u.at(cy, 2 * cx);
          patches[(static_cast<size_t>(i) * lv.ws + j) * 2 + 1] = u.at(cy, 2 * cx + 1);
        }
    }
    searchLevel(k + s_.finest, cur[k], patches.data());
    Grid<float> dense;
    densify(lv.i0, cur[k], patches.data(), ls.patch, ls.step(), lv.ws, lv.hs, dense);
    const Level* finer = k > 0 ? &levels_[k - 1] : nullptr;
    // Vectors double with each finer level. After the finest they are scaled by 2^finest to the
    // full image: 1.5 pixels at level 1 become 3.
    if (finer != nullptr)
      resizeFlow(dense, finer->i0.rows, finer->i0.cols, 2.0f, u);
    else
      resizeFlow(dense, rows, cols, static_cast<float>(1 << s_.finest), u);
  }
  boxFlow(u, flow);
}

}  // namespace vorta::flow
