#pragma once

#include <vorta/kovi.h>

#include <cstdint>

#include "image/imgproc/dis_flow.h"
#include "image/mqv/dump.h"
#include "image/mqv/mat.h"
#include "stages/ghosts/scratch.h"

namespace vorta {

/// The images between which the flow of one exposure pair is computed, all of the flow maps' size:
/// the two 8UC1 grays and the 8-bit companion each of them hands to the flow.
struct DisFlowImages {
  mqv::Mat ref;
  mqv::Mat ref_companion;
  mqv::Mat cur;
  mqv::Mat cur_companion;
};

struct DisRectOptions {
  const char* tag = "";             ///< "midlow_low" or "norm_mid", in the log lines and dump names
  int32_t grid = 16;                ///< rectangle step and smallest rectangle side
  bool whole_image = false;         ///< flow over the whole image at once
  bool check_area = false;          ///< rectangles over half the image become the whole image
  bool second_whole_image = false;  ///< `whole_image` of the second rectangle search
  bool second_rect_search = false;  ///< the camera mode searches the normal pair's one rectangle again
  mqv::DumpTarget dump;             ///< where the flow inputs and offsets go at dump level
};

/// The second flow maps of the normal pair and the flag that tells its ghost was too large.
struct DisSecondFlow {
  mqv::Mat* x = nullptr;
  mqv::Mat* y = nullptr;
  uint8_t* area_exceeded = nullptr;
};

/// Computes the DIS flow of the pair inside the rectangles around the ghost regions of `mask` and
/// writes it, faded in from the rectangles' edges, into the 32FC1 maps `x` and `y`, which keep their
/// values elsewhere. The second maps end as copies of `x` and `y`, or, with `second_rect_search` for
/// the normal pair with one whole-image rectangle, with the flow of the second rectangle search.
void dis_rectalign(MHandle mm, mqv::DISOpticalFlow& dis, const mqv::Mat& mask, const DisFlowImages& pair,
                   mqv::Mat& x, mqv::Mat& y, const DisRectOptions& options, const DisSecondFlow& second);

/// The flow of one rectangle (exclusive right and bottom), written into `x` and `y` and faded towards
/// the rectangle's edges: to 0 for large rectangles, to the local 17 x 17 mean of the flow for small
/// ones.
void refine_dis_offset_2(mqv::DISOpticalFlow& dis, const DisFlowImages& pair, mqv::Mat& x, mqv::Mat& y,
                         __tag_rect rect, const char* tag, const mqv::DumpTarget& dump);

/// The fade of refine_dis_offset_2 after the flow of `rect` has been written into the 32FC1 maps:
/// the flow inside the rectangle blends towards 0 or, for rectangles under 290 pixels, towards its
/// 17 x 17 mean, with the weight of the rectangle's 17 x 17 minimum and mean, in single precision.
void fade_rect_flow(mqv::Mat& x, mqv::Mat& y, const mqv::Rect& rect);

/// Narrows a frame's valid rectangle (exclusive right and bottom) to where its total offsets keep it
/// inside the image: the alignment's flow plus the DIS flow, or the DIS flow alone for the reference
/// (null `flow_x` and `flow_y`). All maps are 32FC1 of one size.
void narrow_valid_rect_by_flow(__tag_rect& valid, const mqv::Mat& dis_x, const mqv::Mat& dis_y,
                               const mqv::Mat* flow_x, const mqv::Mat* flow_y);

}  // namespace vorta
