#pragma once

// Dense inverse-search optical flow between two 8-bit luminance images, coarse to fine: on every level
// a grid of patches of I0 is searched in I1 by inverse-compositional Gauss-Newton descent and by taking
// better vectors of neighbouring patches, then the patch vectors are spread to every pixel with
// photometric weights. The finest levels only propagate. `calc` gives a dense flow, `calcP` integer
// offsets of 16 x 16 blocks on an 8-pixel grid.
//
// This is Plev's CPU search, kept apart from image/flow's (Dravik's on both processors, Plev's on the
// GPU) because their results differ by rule, not by setting: here a descent stops at the first rise of
// the error and keeps a move only within a patch size, the structure tensor is not mean-normalised and
// its determinant is floored at 0.001, the gradients reflect at the edges, the pyramid is the hx area
// resize, and each level runs four scans of its own schedule. The ghost masks' search in image/imgproc
// differs again: it weighs patches by masks and filters their offsets.

#include <vector>

#include "image/hx/mat.h"

namespace vorta::plev {

class DISOpticalFlowImpl {
 public:
  /// flow becomes I0's size, CV_32FC2: I0(x, y) is found in I1 at (x + u, y + v).
  void calc(const Mat& I0, const Mat& I1, Mat& flow);
  /// offsets becomes (rows / 8 - 1) x (cols / 8 - 1) CV_32SC2 (the tile preset: patch 16, stride 8).
  void calcP(const Mat& I0, const Mat& I1, Mat& offsets);

  /// Whether a descent that moved a patch vector from (x0, y0) to (x, y) keeps it: the distance, in
  /// double precision, is at most `patch_size`.
  static bool keepsMove(float x, float y, float x0, float y0, int patch_size);

  int finest_scale = 0;
  int coarsest_scale = 10;
  int patch_size = 16;
  int patch_stride = 8;
  int grad_descent_iter = 30;
  bool use_mean_normalization = true;
  int border_size = 16;

 private:
  struct Level;
  void check(const Mat& I0, const Mat& I1);
  void chooseScales(const Mat& I0);
  void autoSelectNumScales(int width);
  void buildPyramids(const Mat& I0, const Mat& I1);
  void beginLevel(int k);
  void structureTensor(int k);
  void searchLevel(int k, bool descent);
  // The search from the coarsest level to the finest, every level but the finest densified and carried
  // down. The dense form descends by gradient on levels 2 and coarser and densifies
  // the finest too; the offsets' form descends on every level but the finest and leaves it as patches.
  void searchPyramid(const Mat& I0, const Mat& I1, bool dense);
  void densify(int k);
  float patchError(int k, int i, int j, float u, float v, float* gx, float* gy, int idx) const;
  void collectGarbage();

  int w = 0, h = 0, ws = 0, hs = 0;
  std::vector<Mat> I0s, I1s, I1s_ext, I0xs, I0ys, Ux, Uy;
  std::vector<float> Sx, Sy, Scost;
  std::vector<float> Ixx, Iyy, Ixy, Ix, Iy;  // per patch of the current level
};

}  // namespace vorta::plev
