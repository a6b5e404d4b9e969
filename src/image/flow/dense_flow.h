#pragma once

// Dense inverse search: the flow from a reference window to a current one, both 8-bit. Per level of an
// area pyramid, from the coarsest to the finest searched, one flow vector per patch by the level's
// schedule (SearchType): neighbours' vectors taken where they fit better, and inverse-compositional
// Gauss-Newton descent with patch-mean normalisation, the current frame read through a copy with a
// replicated border. The patch vectors are densified into a flow per pixel and carried to the next
// finer level at twice its size. The result has the window's size, in window pixels, smoothed by a
// 3 x 3 box.
//
// Dravik runs this search on the CPU and on the GPU, Plev on the GPU only. Plev's CPU search
// (modules/plev/dis_flow.h) and the ghost masks' masked search (image/imgproc/dis_flow.h) follow other
// rules for the same method, as their headers say, and so are separate implementations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorta::flow {

inline constexpr int kMaxLevels = 11;

/// How a level is searched.
enum class SearchType {
  kRowPasses,      ///< along each row, forward then backward, each patch propagating then descending
  kTwoRounds,      ///< two rounds of kDescentPasses, the second from the first's vectors
  kDescentPasses,  ///< along every row forward (seeded from the level's flow), every patch descends;
                   ///< then backward along every row, every patch descends
  kPropagation,    ///< no descent: four scans, forward along the rows (seeded from the level's flow),
                   ///< backward up the columns, forward down the columns, backward along the rows
};

/// The patches of one level.
struct LevelSettings {
  int patch = 32;
  int stride = 24;  ///< 0 counts as 1
  int half = 16;    ///< where a patch reads the level's flow, from its corner
  int border = 32;  ///< of the current frame's bordered copy
  SearchType type = SearchType::kRowPasses;
  int step() const { return stride > 0 ? stride : 1; }
};

/// Chooses the depth from the window (coarsestLevel).
inline constexpr int kDepthOfWindow = -2;

/// The defaults are the super-resolution's: patches of 32 on a stride of 24 everywhere, two rounds at
/// levels 0 and 1, row passes above, the depth of the window.
struct DisSettings {
  int finest = 1;
  /// The coarsest level searched, or kDepthOfWindow.
  int coarsest = kDepthOfWindow;
  int iterations = 15;  ///< per descent
  std::array<LevelSettings, kMaxLevels> levels = [] {
    std::array<LevelSettings, kMaxLevels> l{};
    l[0].type = l[1].type = SearchType::kTwoRounds;
    return l;
  }();
  const LevelSettings& at(int level) const { return levels[static_cast<size_t>(level)]; }
};

/// The flow's settings as the GPU parameter records carry them: per level up to 20, in the record's
/// order. The refinement count and the two switches are carried and printed, never read.
struct OclDisPara {
  static constexpr int kScales = 20;
  int32_t finest_scale = 0;
  int32_t patch_size[kScales] = {};
  int32_t patch_stride[kScales] = {};
  int32_t grad_descent_iter = 0;
  int32_t variational_refinement_iter = 0;
  int32_t border_size[kScales] = {};
  int32_t patch_size_half[kScales] = {};
  uint8_t use_mean_normalization = 0;
  uint8_t use_spatial_propagation = 0;
  int32_t coarsest_scale = 0;
};

/// What a level's `dis_type` selects: 1 and every other value.
struct SearchTypes {
  SearchType ofOne, ofOther;
};
/// The records' per-level type switches.
inline constexpr int kTypedScales = 10;

/// Settings from a record: its levels, the descent split into two passes of grad_descent_iter / 2,
/// the depth `coarsest` (or kDepthOfWindow) and each level's type through `types`.
DisSettings settingsOf(const OclDisPara& r, int coarsest, const int32_t (&type)[kTypedScales],
                       SearchTypes types);

/// The display curve of the search's 8-bit images, in float: l = code x ddiv, then c0 l below d0 and
/// a0 l^g0 + b0 above, times 255, rounded to nearest.
struct GrayCurve {
  float ddiv, a0, b0, c0, d0, g0;
};

/// Rec. 709 over 11-bit codes, its constants as float literals (4.5137744f is not the float nearest
/// to kRec709's 4.513774668618915, so this row is its own).
inline constexpr GrayCurve kRec709Gray11{1.0f / 2047.0f, 1.099f, -0.099f, 4.5137744f, 0.018f, 0.45f};

/// One level of a pyramid: rows x cols samples.
template <typename T>
struct Grid {
  int rows = 0, cols = 0;
  std::vector<T> v;
  void resize(int r, int c) {
    rows = r;
    cols = c;
    v.assign(static_cast<size_t>(r) * c, T{});
  }
  T& at(int y, int x) { return v[static_cast<size_t>(y) * cols + x]; }
  const T& at(int y, int x) const { return v[static_cast<size_t>(y) * cols + x]; }
};

/// The coarsest level searched for a window of w x h: `s.coarsest`, or with kDepthOfWindow
/// min(log2(min(w, h) / patch), log2(max(w, h) / 128) + 0.5) truncated, never below `finest`; then
/// lowered to the deepest level whose patch fits it. -1 when even the finest level cannot hold a patch.
int coarsestLevel(int w, int h, const DisSettings& s);

/// The tables of an area resize from srcCols x srcRows to dstCols x dstRows: `ofs` holds the x
/// entries' bounds (dstCols + 1) then the y entries' (dstRows + 1); `map` and `alpha` hold the source
/// index and weight of every entry, x entries from 0 and y entries from 2 srcCols.
struct AreaTables {
  int srcCols = 0, srcRows = 0, dstCols = 0, dstRows = 0;
  std::vector<int32_t> ofs, map;
  std::vector<float> alpha;
};

/// One direction of the tables: the source cells that each of `dsize` outputs covers, with scale
/// ssize / dsize. Worked in double precision.
void computeResizeAreaTab(int ssize, int dsize, int32_t* map, float* alpha, int32_t* ofs, double scale);
/// The name of the device flow's table maker.
inline constexpr auto* OclResizeAreaTable = &computeResizeAreaTab;
AreaTables areaTables(int srcCols, int srcRows, int dstCols, int dstRows);
/// Each output pixel is the weighted sum of its rows' weighted sums, rounded to nearest (ties to even)
/// and saturated.
void resizeArea(const Grid<uint8_t>& src, const AreaTables& t, Grid<uint8_t>& dst);

class DenseFlow {
 public:
  explicit DenseFlow(const DisSettings& s = {}) : s_(s) {}
  /// Prepares the reference window (rows x cols, `step` bytes per row). False when it is too small to
  /// search.
  bool setReference(const uint8_t* gray, int rows, int cols, int step);
  /// The flow of a current window of the reference's size: (x, y) pairs, rows x cols, after the box.
  void search(const uint8_t* gray, int step, float* flow);

  int levels() const { return coarsest_; }
  /// Rows, columns and patch grid (hs x ws) of a searched level.
  struct LevelShape {
    int rows, cols, hs, ws;
  };
  LevelShape shape(int level) const;

 private:
  /// Searches one level from the patch vectors in `patches`; i1 is the current frame's level.
  void searchLevel(int level, const Grid<uint8_t>& i1, float* patches) const;

  struct Level {
    Grid<uint8_t> i0;
    Grid<int16_t> gx, gy;
    AreaTables tables;  // from the level below (the window for the finest)
    // Per patch: sums of gx gx, gy gy, gx gy, gx, gy over the patch, five planes of hs x ws.
    std::vector<float> sums;
    int ws = 0, hs = 0;
  };
  DisSettings s_;
  int rows_ = 0, cols_ = 0;
  int coarsest_ = -1;
  std::vector<Level> levels_;  // index L - finest
};

/// The CPU kernels of the search, shared by the reference and current passes; exposed for the GPU's
/// comparison tests.
/// Unscaled 3 x 3 Sobel derivatives, the border replicated; the search reads code / 8.
void spatialGradient(const Grid<uint8_t>& img, Grid<int16_t>& gx, Grid<int16_t>& gy);
/// The structure sums of every patch, five planes of hs x ws: along each row over the patch's columns,
/// then over the patch's rows.
void patchSums(const Grid<int16_t>& gx, const Grid<int16_t>& gy, int ps, int st, int ws, int hs, float* sums);
/// The current frame's level with a border of b pixels replicated around it: the searches read it.
void copyMakeBorder(const Grid<uint8_t>& src, int b, Grid<uint8_t>& dst);
/// Searches row i of patches in place: `flow` holds two floats per patch (x, y), seeded by the caller;
/// `sums` are the five planes of patchSums for hs rows of patches; i1e has a border of b.
void searchRow(const Grid<uint8_t>& i0, const Grid<int16_t>& gx, const Grid<int16_t>& gy, const float* sums,
               const Grid<uint8_t>& i1e, int b, int ps, int st, int ws, int hs, int row, int iterations,
               float* flow);
/// The passes of kDescentPasses: along each row, each patch takes its predecessor's vector (forward:
/// the left one, else the right) when that fits better; then every patch descends.
void propagateRow(const Grid<uint8_t>& i0, const Grid<uint8_t>& i1e, int b, int ps, int st, int ws, int row,
                  bool forward, float* flow);
void descendPatch(const Grid<uint8_t>& i0, const Grid<int16_t>& gx, const Grid<int16_t>& gy,
                  const float* sums, const Grid<uint8_t>& i1e, int b, int ps, int st, int ws, int hs, int row,
                  int col, int iterations, float* flow);
/// One scan of kPropagation along patch row `line` (or down patch column `line`): each patch takes its
/// predecessor's vector when that costs less than its cost in `cost` (one per patch). `seeded` first
/// sets the line's costs from its vectors.
void scanLine(const Grid<uint8_t>& i0, const Grid<uint8_t>& i1e, int b, int ps, int st, int ws, int hs,
              int line, bool alongRows, bool forward, bool seeded, float* flow, float* cost);
/// Per-pixel flow of a level from its patch flows.
void densify(const Grid<uint8_t>& i0, const Grid<uint8_t>& i1, const float* patches, int ps, int st, int ws,
             int hs, Grid<float>& u);
/// A flow field (pairs) smoothed by a 3 x 3 box, the border replicated, into `out` of its size.
void boxFlow(const Grid<float>& u, float* out);
/// Bilinear resize of a flow field (pairs) to rows x cols, the vectors scaled by `scale`.
void resizeFlow(const Grid<float>& src, int rows, int cols, float scale, Grid<float>& dst);

}  // namespace vorta::flow
