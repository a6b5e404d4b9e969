#pragma once

// The implementation behind a PLEV_Param record. Its state is a few records, each with one writer: the
// copied run parameters, the run's switches, the frame geometry, the alignment results, the shared
// flow blocks, the lens shading, the block layout, the value tables and the engines the initialisation
// starts. One object per record, made at initialisation and destroyed at release. The steps of a run
// are its methods, each in the file named for it; a step that reads only some records (the buffers'
// preparation, the frame geometry and zoom stages, the aligned burst, the block merge's input, the
// reference's choice, the switches, the CPU flows, the frames' luminance, the lens shading's gains, the
// block rects, the whole-image fusion, the write-back of a finished block) is a function of them, so
// that it runs without a PLEV; the methods of the same names are their adapters.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "image/hx/error.h"
#include "image/hx/factory.h"
#include "image/hx/mat.h"
#include "image/hx/parallel.h"
#include "modules/plev/bayer_pattern.h"
#include "modules/plev/mode.h"
#include "modules/plev/ocl_mf.h"
#include "modules/plev/ocl_para.h"
#include "modules/plev/plev.h"
#include "modules/plev/tables.h"
#include "modules/plev/thread_manager.h"
#include "modules/plev/warp_rects.h"

namespace vorta::plev {

class ClmHandle;
class AIFactory;
class OclBlockFusion;
struct OclRunInput;
struct OclBlockPlaces;

/// A broken check of the run, on the error sink as the core reports its own: "Error <code's text>
/// (<code>): (<text>) in , file , line -1". The run then returns the refusal instead of stopping.
inline Status refuseCheck(const char* text, int code = hx::kStsAssert) {
  hx::report<hx::PlevCore>(code, text);
  return kInvalidArgument;
}

inline int cellColour(int pattern, int pos) { return (kPatternColours[pattern] >> (2 * pos)) & 3; }

/// The raw type word of samples of `depth` bits in Bayer pattern `pattern`: depth - 1 in bits 0 .. 3,
/// the pattern above them.
inline int rawTypeWord(int depth, int pattern) { return ((depth - 1) & 15) | (pattern << 4); }

/// Moves a rows x cols Bayer block from one pattern's phase to another's by mirroring its rows, its
/// columns or both; codes outside 0 .. 3 leave it unchanged. Applying it twice restores the block.
void convertBayerPattern(uint16_t* block, int rows, int cols, int fromPattern, int toPattern);

/// The raw variant's network output back to linear values: rows x pixels of R, G, B in `a` become
/// B, G, R in `b`, each channel through its own table of `tables` (B, G, R rows of 65536). `a` is
/// read only.
void aisrInverse(const uint16_t* a, uint16_t* b, int rows, int pixels, const uint16_t* const tables[3]);

/// The gamma path of the single-thread variants: 16-bit gamma codes to linear values (v / 65535)^2.2,
/// and linear values, clamped to [0, 1], back to codes round((f)^(1 / 2.2) x 65535).
void gammaToLinear(const uint16_t* in, float* out, size_t count);
void linearToGamma(const float* in, uint16_t* out, size_t count);

/// The work images of one block fusion thread, and in frames those of each frame of its merge: the
/// maps, warped pixels and luminance, and the routes' unpacked regions.
struct BlockWork {
  Mat map_x, map_y, region, cells, window;
  Mat warped, lum;                ///< a frame warped onto the block, and its 11-bit luminance
  Mat region_buffer;              ///< the pages of region, at the largest size a block has needed
  std::vector<float> column_x;    ///< a block column's source x
  std::vector<int> column_flow;   ///< its flow field column, as an index into a row of (dx, dy)
  std::vector<BlockWork> frames;  ///< the merge's frames, warped side by side, each in its own images
  std::vector<BlockWork> ahead;   ///< the next block's frames, demosaiced beside this block's merge
  int ahead_block = -1;           ///< the block that `ahead` holds, -1 for none
};

/// The aligned burst as the steps that carry it into the multi-frame network input read it: the frames
/// (entry 0 the reference) with their flows and homographies, the raw levels and tables, the run's plan,
/// and the window's size with the side of the largest warp rectangle.
struct AlignedFrames {
  int count = 0;
  std::span<const Mat> frames, flows;
  std::span<const Mat> tileGrids;  ///< tile route: grid 0 the tile corners, the others their offsets
  std::span<const uint8_t> useHomo;
  std::span<const std::array<double, 9>> homoMatrix;
  const ValueTables* tables = nullptr;
  RawLevels levels;
  ModePlan plan;
  int brows = 0, bcols = 0;
  int WPSZ = 0;
  bool log = false;  ///< print the frames that enter unmoved
};

/// What the CPU block merge reads of a run, once its frames are aligned: the aligned burst (the
/// frames' Bayer pattern, that a Bayer network's mosaic leaves as RGGB, and the network's code table
/// among it), the frames' exposures and warp rectangles, each block's rect at the warp's stage, the
/// warp geometry and the raw type.
struct BlockMergeInput {
  AlignedFrames burst;
  WarpGeometry geo;
  std::span<const PLEV_FrameParam> exposures;
  std::span<const std::vector<Rect>> warp_rects;  ///< [frame][block]
  std::span<const Rect> block_rects;              ///< [block]
  float noise_scale = 1;
  int rtype = 0;
};

/// The CPU merge of one block, in the network's form: B, G, R pixels or the RGGB mosaic. When `next`
/// names a block, the B, G, R merge also demosaics that block's warp rectangles into work.ahead, and
/// its own merge then starts from them: `next` must be the block that the next call with this work
/// merges, and a new run clears work.ahead_block.
void mergeBlock(const BlockMergeInput& in, int block, Mat& out, BlockWork& work, int next = -1);

/// The multi-frame network input of the block rect: rect.height rows of step values, each pixel
/// 3 x count channels; for the half-float variant rect.height / 2 rows of 2 x 2 cells, each 12 x count
/// values (4 x channel + position, channels R, G, B).
void warpRawToNetwork(const AlignedFrames& a, const Rect& rect, uint16_t* out, size_t step);
/// Every frame of the block rect through the raw tables into its own 3-channel image, moved onto the
/// reference by its homography (Bayer frames) or its flow (quad-Bayer frames); frame 0 and frames
/// whose homography failed enter unmoved. work holds the homography's window and maps.
void vstWarpFrames(const AlignedFrames& a, const Rect& rect, std::vector<Mat>& outputs, BlockWork& work);
/// Task 0 of the multi-frame network input for the block rect: the Bayer warp by the dense flows, or
/// the raw-table warp into frames followed by their interleave (the packed cells for the raw variant).
void warpFramesToNetwork(const AlignedFrames& a, const Rect& rect, Mat& out, std::vector<Mat>& frames,
                         BlockWork& work);

/// The tile route's multi-frame network input of the block rect: every frame moved by its tile grid in
/// whole cells through the raw tables, packed by 2 x 2 cells (12 values per frame and cell, R, G, B).
void fuseBlockTilesRaw(const AlignedFrames& a, const Rect& rect, Mat& out);

/// One block of the tile route: its rect in the window, its tiles in the grids, each frame's warp
/// rectangle, the frames' raw type, and for quad-Bayer frames each frame demosaiced whole.
struct TileBlock {
  Rect rect, cells;
  std::span<const Rect> warp;  ///< [frame]
  int rtype = 0;
  std::span<const Mat> demosaiced;
};
/// The tile route's fusion of one block into out (B, G, R network codes, rows of rect.width): each
/// frame's warp rectangle demosaiced, the tiles' weights from their smoothed luminance, then the merge.
Status fuseBlockTiles(const AlignedFrames& a, const TileBlock& block, Mat& out);

/// What a run's GPU records are filled from: the window's size, the frame and block counts, the raw
/// levels, plan, sample depth and log switches, each frame's noise model, its prepared input, luminance
/// and flow planes (for the tile route its matcher image and motion grid) with their descriptors, and
/// the lens shading's switch and imported grids (by cell position).
struct OclRunSource {
  int count = 0, blockCount = 0;
  int brows = 0, bcols = 0;
  RawLevels levels;
  ModePlan plan;
  int depth = 0;
  uint8_t verbose = 0;
  std::span<const double> rawA, rawB;
  std::span<const Mat> input, luminance, flows;
  std::span<const int32_t> rawFd, lumFd, flowFd;
  bool lsc = false;
  std::span<const Mat> lensGrids;
  OclMfContext* ocl = nullptr;  ///< the engine's context, null without a device
};

/// Fills the GPU records of the run `s` describes; more frames than OCL_MAX_FRAME are refused
/// (kInvalidArgument) before either record is written. With the values bit both are printed.
Status fillOclRecords(const OclRunSource& s, OclMfPara& para, OclMfFrameBufs& bufs);
/// The lens-shading fields of a GPU record: the switch, the four grids and their size, and the frame
/// they span (the whole window: the device shades only whole-frame runs).
void setOclLensPara(const OclRunSource& s, OclMfPara& p);
/// The fields of a GPU record that follow the frame being aligned: its ISP gain, its white balance as
/// B, G, R and its four black levels in reverse order (B, Gb, Gr, R).
void setOclFramePara(const PLEV_FrameParam& f, OclMfPara& p);

/// The reference of a burst, by its frames' 11-bit luminance: `given` when it is 0 or more (the last
/// frame at most), the middle frame when it is -count or less, else the sharpest of the first
/// 1 - given frames, scored through the 8-bit gamma table `gamma8`. A luminance whose centre crop is
/// too large for the 32-bit scores is refused (kInvalidArgument) with its line.
Status chooseReference(std::span<const Mat> luminance, int given, const Mat& gamma8, int* ref);
/// The sharpness score of a luminance image: the sum of the largest 5 % of its 8-bit gradient
/// magnitudes (|up difference| + |left difference|, through gamma8) over its centre crop, which leaves
/// an eighth of each side out.
uint32_t sharpness(const Mat& lum, const uint8_t* gamma8);

/// The output cut into padded blocks: their sizes at the last zoom stage (set with the stages), then
/// every block's rect at each stage (set by prepare()).
struct BlockGrid {
  int LPADSZ = 0, LBORDER = 0, LBLOCKSZ = 0;
  int block_count = 0;
  std::vector<Rect> core_rects, pad_rects;     ///< each block's core and padded rect in the output
  std::vector<std::vector<Rect>> block_rects;  ///< [stage][block]
  std::vector<Rect> block_rects_win;           ///< stage 0's blocks moved by the window's shift
  std::vector<Rect> warp_windows;              ///< the warp window around each of those
};

/// The run's frame geometry, set once by modifyInput(): the caller's frames and output, the window of
/// the frames that the run works in and the crop inside it, and the window's half and plane sizes.
struct FrameGeometry {
  int in_rows = 0, in_cols = 0;  ///< the caller's frames
  int uprows = 0, upcols = 0;    ///< the output
  Rect before_warp_rect;         ///< the window, in the caller's frames
  Rect after_warp_rect;          ///< the crop, in the caller's frames
  int brows = 0, bcols = 0;      ///< the window's size
  int hrows = 0, hcols = 0;      ///< its 2 x 2 cells
  int lumrows = 0, lumcols = 0;  ///< its luminance and flow planes
};

/// The lens-shading maps of a run, by cell position: the imported grids of rows x cols gains, the grids
/// of each pass (the pass that does not shade holds 1), and the half-size Q12 gains that lensShade()
/// makes of a pass's grids.
struct LensShading {
  int rows = 0, cols = 0;
  std::array<Mat, 4> src, pass0, pass1, gain;
  Mat gpu_map;  ///< the GPU merge's half-size map of a block, in shared memory
  int32_t gpu_fd = 0;
};

/// Sum of several steps' clock, printed after each step when the timing bit is set.
struct StepTimer {
  int64_t tick = 0;
  int64_t sum = 0;
  int step = 0;
  void reset();
  void lap(bool print, const char* label, bool entry);
};

/// A value line: "%30s=" and the value, on standard output and in the log (INFO, tag "plev").
void valueLine(const char* name, long v);
void valueLine(const char* name, double v);
void valueLine(const char* name, const char* v);
void valueLine(const char* name, const void* v);

/// The mode banner and the record's values, printed at the start of a run with the values bit.
void printAlignMode(int word);
void printRecord(const PLEV_Param& mr);

/// Prints the block pipeline's step times per thread and their statistics.
void printPerformanceReport(const FactoryTiming& timing);

/// The 11-bit luminance of a B, G, R image: its green scaled to 0 .. 2047.
void greenLuminance(const Mat& bgr, Mat& lum);
/// An 11-bit luminance, clamped to 0 .. 2047, through the 8-bit gamma table `gamma8` into out.
void toGamma8(const Mat& lum, Mat& out, const uint8_t* gamma8);
/// The tile window: sin^2(pi (k + 0.5) / 16) for k = 0 .. 15; entries k and k + 8 sum to 1.
const float* tileWindow();

/// The run's copied parameters: the log switches and the plan of the caller's mode, the frames' Bayer
/// pattern and depth, the crop and the frames with their descriptors. The mode is the initialisation's
/// (preInitialise()) until beginRun() sets the run's; prepareBuffers() sets the rest; swapReference() moves
/// the reference to entry 0 and prepare() sets levels.rawsat.
struct RunParams {
  uint8_t verbose = 0;
  ModePlan plan;
  RawLevels levels;  ///< the reference frame's
  int depth = 0;
  bool lsc = false;
  std::array<float, 9> ccm{};  ///< the record's colour matrix, row by row
  /// The record's deblur, sharpening, new-filter and resize switches: printed, read by no step here.
  bool deblur = false, usm = false, newfilter = false, rsz = false;
  int top = 0, bottom = 0, left = 0, right = 0;  ///< all zero for the whole frame
  int count = 0;
  int idxref = 0;
  std::vector<PLEV_FrameParam> frames;
  std::vector<int> rpc_fd;

  /// Whether the caller gave a crop: any of its sides is set.
  bool hasCrop() const { return (top | bottom | left | right) != 0; }
};

/// Where a run's work goes: the alignment and the block fusion on the OpenCL device (align_GPU 1,
/// MF_GPU 1) or the CPU (0, 2), and which lens-shading pass runs.
struct RunSwitches {
  int align_GPU = 0;
  int MF_GPU = 2;
  bool do_lsc_pass0 = false;  ///< the CPU shades the frames before the alignment
  bool do_lsc_pass1 = false;  ///< the CPU shades the finished blocks
  bool do_lsc_gpu = false;    ///< the device shades the frames as it linearises them
  /// The post-processing branches, off unless the host turns them on: the x64 shift of the output's
  /// Y and UV planes, and the tone mapping of the picture into the output's first slot.
  bool shift = false;
  bool tone_mapping = false;
};

/// The switches of a run of `run` over a window of `sizes`, with or without an OpenCL device: the device
/// takes only whole-frame runs, aligns only the dense-flow route's fused-first frames and merges only
/// plain Bayer mosaics.
RunSwitches chooseRunSwitches(const RunParams& run, const FrameGeometry& sizes, bool device);

/// The burst as the alignment leaves it for the fusion, entry 0 the reference: views of the caller's
/// frames (linearised in place when they are fused first), their luminance and flows, and the route's
/// own results. Written by the alignment's steps, read by the fusion's.
struct AlignmentResults {
  std::vector<Mat> input_ori;    ///< the caller's frames
  std::vector<Mat> input;        ///< the window of each
  std::vector<Mat> luminary;     ///< 11-bit luminance of each
  std::vector<Mat> corspd;       ///< dense flow of each onto the reference
  std::vector<Mat> tilecorspd;   ///< tile route: grid 0 the tile corners, the others their offsets
  std::vector<Mat> bgrluminary;  ///< tile route: full-size green luminance of every frame
  std::vector<Mat> bgr;          ///< tile and whole-image routes: every frame demosaiced
  std::vector<uint8_t> useHomo;  ///< homography route: whether each frame's fit held
  std::vector<std::array<double, 9>> homoMatrix;
};

/// The alignment's shared per-frame blocks, for max_count frames of max_width x max_height in the layout
/// of buffer_mode (max_count 0 holds none), with their descriptors. Written by makeFlowBlocks() and
/// freeFlowBlocks(); swapReference() moves the reference's descriptors to entry 0.
struct FlowBlocks {
  std::vector<void*> flow_blocks, lum_blocks, small_lum_blocks;
  std::array<int32_t, 16> flow_fd{}, lum_fd{};
  int max_count = 0, max_width = 0, max_height = 0;
  int buffer_mode = -1;
  bool buffer_tiles = false;
};

/// Makes the shared blocks of `f` in shared memory of `ion` for c frames (two at least) of
/// w x h, none smaller than those held, in the layout of mode word `mode`, for frames of `plan`: a block
/// that cannot be had ends it with kSharedMemoryFailed, keeping the blocks made for freeFlowBlocks().
/// With log, their sizes, addresses and descriptors are printed.
Status makeFlowBlocks(const ModePlan& plan, const int32_t* ion, int w, int h, int c, int mode, bool log,
                      FlowBlocks& f);
/// Frees every shared block of `f` once (a luminance at the start of its flow block goes with it) and
/// clears their descriptors.
void freeFlowBlocks(const int32_t* ion, FlowBlocks& f);

/// The zoom of a run from its window to the output, set by modifyInput(): the whole ratio, snapped to
/// 1, 1.5 or 2 when near one, and each stage's share of it (their product is the ratio).
struct ZoomStages {
  float ratio = 1;
  float stage[16] = {};
  int count = 3;  ///< the stages
};

/// The block layout of a run: the mode's block sides, the warp geometry, the per-stage block sides, the
/// network's padded sides, the blocks at each stage and each frame's warp rectangles. The geometry
/// steps write it in order: beginRun() the sides, prepare() the blocks and warp geometry, the warp
/// rectangles after the alignment (prepareWarpRect() or prepareWarpRect0()).
struct BlockLayout {
  BlockGeometry geo;
  WarpGeometry warp_geo;
  int blksz[16] = {};
  int NPADSZ_IN = 0, NPADSZ_OUT = 0;
  BlockGrid blocks;
  WarpRects warp_rects;
};

/// What the record's initialisation starts: its status, the shared-memory record, the network handles,
/// the OpenCL context (its device null where none is used) with the run's records for it, the block
/// pipeline and the host's callback. Written by preInitialise() and initialise(), the GPU
/// records by prepareOCLPara() and the callback by prepareBuffers().
struct Engines {
  Status init_status = kOk;
  void* ion = nullptr;  ///< the record's ION record
  std::vector<std::unique_ptr<ClmHandle>> clms;
  int clmmodel = -1;
  int iUse_hta = 0;
  AIFactory* factory = nullptr;  ///< the record's block pipeline (its handle slot 4 owns it)
  OclMfHandle ocl;
  OclMfPara para;  ///< the run as the GPU work reads it
  OclMfFrameBufs gpu_ocl_para;
  FactoryCallback callback;

  /// The shared-memory record of ion (kind first); without one, the record of heap memory.
  const int32_t* ionRecord() const;
  /// The context's device merge, null without a device.
  OclBlockFusion* device() const { return OclMfDevice(ocl.get()); }
};

/// The records of a run that the fusion's inputs are made from.
struct FusionRecords {
  const RunParams& run;
  const FrameGeometry& sizes;
  const AlignmentResults& aligned;
  const FlowBlocks& blocks;
  const BlockLayout& layout;
  const ValueTables& tables;
  const LensShading& shading;
};

/// The aligned burst, as the network input's steps read it.
AlignedFrames alignedFrames(const FusionRecords& r);
/// What the CPU block merge reads of a run.
BlockMergeInput mergeInput(const FusionRecords& r);
/// What a run's GPU records are filled from.
OclRunSource oclRunSource(const FusionRecords& r);

/// Chooses the reference of the aligned burst (chooseReference, through the 8-bit gamma table gamma8)
/// and moves it to entry 0 of every per-frame array of the run, its alignment, its shared blocks'
/// descriptors and its raw tables; run.idxref becomes the choice.
Status swapReference(const Mat& gamma8, RunParams& run, AlignmentResults& aligned, FlowBlocks& blocks,
                     ValueTables& tables);

/// The CPU dense flow of every other frame's luminance onto the reference's (entry 0), through the
/// 8-bit gamma table, into aligned.corspd; the reference's own flow is zero.
void denseFlowCpu(const RunParams& run, const Mat& gamma8, AlignmentResults& aligned);
/// The homography route: every frame's luminance through the 8-bit gamma table, corners of the
/// reference tracked into it and a perspective model fitted, expanded into aligned.corspd. A frame whose
/// fit fails keeps the identity in homoMatrix, 0 in useHomo and a zero flow.
void homographyFlow(const RunParams& run, const Mat& gamma8, AlignmentResults& aligned);
/// Writes into `flow` (32FC2) the move (x' - x, y' - y) of every pixel under homography h, in double;
/// a pixel that h sends behind the camera (w <= 0) keeps its value.
void homographyToFlow(const std::array<double, 9>& h, Mat& flow);
/// The tile route's search: grid 0 of aligned.tilecorspd the reference's tile corners, every 8 pixels,
/// the others each frame's tile offsets, searched in the frames' green luminance (bgrluminary).
void tileFlowCpu(const RunParams& run, const Mat& gamma8, AlignmentResults& aligned);
/// A frame's linearising tables: rows B, Gb, Gr, R of 14-bit values (black level to rawsat onto
/// 0 .. 16383) and the luminance row, each indexed by the signed sample + 32768.
void linearTables(const PLEV_FrameParam& f, int rawsat, Mat& tables);
/// The same tables from a device record: its black levels (B, Gb, Gr, R, at 14-bit scale), white
/// balance (B, G, R), ISP gain, sample depth and saturation.
void linearTables(const OclMfPara& p, Mat& tables);
/// Each frame's luminance into aligned.luminary at the flow planes' size (the window of `sizes` >>
/// plan.lumShift), of 11 bits: a weighted sum of the raw cells when the frames go into the network
/// together; else the frames in aligned.input are linearised in place by their tables and shaded by
/// shading.gain where it is made. (The device alignment linearises its frames in OclMfDISProcess.)
void calInputLum(const RunParams& run, const FrameGeometry& sizes, const LensShading& shading,
                 AlignmentResults& aligned);
/// The half-size Q12 gain maps of lens-shading pass `pass` (0 the frames, 1 the finished blocks) into
/// shading.gain, from that pass's grids over the window of `sizes`; nothing when the switches do not
/// shade in that pass. A grid with no more than 2 or more rows or columns than the window's half has is
/// refused (kInvalidArgument), with its line.
Status lensShade(int pass, const RunSwitches& switches, const FrameGeometry& sizes, LensShading& shading);
/// Checks the caller's frames (no more than 16, continuous, of one size) and even output, and sets the
/// sizes of both in `sizes`; a frame set the run cannot hold is refused (kInvalidArgument), with its line.
Status checkFrameSizes(const RunParams& run, const Mat& output, const std::vector<Mat>& input,
                       FrameGeometry& sizes);
/// The zoom from the crop to the output of `sizes`: the larger of the two sides' ratios, snapped to 1,
/// 1.5 or 2 when near one; 1 without a crop or for a crop of the output's size.
float zoomRatio(const RunParams& run, const FrameGeometry& sizes);
/// Shares zoom.ratio out over the plan's stages (stage 1 the plan's middle zoom, the last the rest) and
/// sets the block sides of every stage in `layout` from its padded block; with log, the stages' sizes.
void setZoomStages(const ModePlan& plan, const FrameGeometry& sizes, bool log, ZoomStages& zoom,
                   BlockLayout& layout);
/// The window of the frames that a run works in: the crop with a margin of 128 (at least a warp window,
/// inside the frames), or the whole frames; aligned.input becomes the window of each frame and
/// aligned.input_ori the frames, and `sizes` takes the window's sizes. A window of odd cells (of 4 for
/// quad Bayer) or, for block fusion, smaller than a padded block is refused (kInvalidArgument).
Status cropWindow(const RunParams& run, const BlockGeometry& geo, AlignmentResults& aligned,
                  FrameGeometry& sizes);
/// Cuts the output of `sizes` into the padded blocks of layout.blocks (whose sides the zoom stages set)
/// and works out every block's rect at each stage, down to stage 0's in the window with its warp window.
/// A stage that does not zoom must pass its blocks on unchanged: one that does not is refused
/// (kInvalidArgument), with its line.
Status prepareBlockRects(const FrameGeometry& sizes, const ModePlan& plan, const ZoomStages& zoom,
                         BlockLayout& layout);

/// Writes the finished block `b` of stage `s` (the network's two images in `buffer`, of that stage's
/// block side) into its core rect of the output's two slots, resized by the stage's zoom where it
/// zooms; without a network only the second slot is written.
void putBackBlock(const ModePlan& plan, const BlockLayout& layout, const ZoomStages& zoom,
                  const int16_t* buffer, int b, int s, Mat& output, Mat& second);

/// The whole-image fusion's work images and its result.
struct WholeImageFusion {
  std::vector<Mat> warplum, fusion_weights;  ///< every frame's warped luminance and weights
  Mat fused;                                 ///< network codes of the whole output, R, G, B
};

/// The whole-image route's fusion before the blocks, nothing on the others: every frame's luminance
/// warped and weighed against the reference's, the frames demosaiced into aligned.bgr, warped, summed
/// by their weights at the output's place and scale, and quantised into whole.fused; the tile route
/// fuses its tiles instead (fuseTilesWholeImage). Each step's time goes to the timer.
void preprocess(const RunParams& run, const FrameGeometry& sizes, const BlockLayout& layout,
                const ZoomStages& zoom, const ValueTables& tables, StepTimer& timer,
                AlignmentResults& aligned, WholeImageFusion& whole);
/// The tile route's whole-image fusion: each frame's green luminance (aligned.bgrluminary) smoothed in
/// place, its tiles weighed against the reference's, overlapped and added, and quantised into
/// whole.fused.
void fuseTilesWholeImage(const RunParams& run, const FrameGeometry& sizes, const ValueTables& tables,
                         StepTimer& timer, AlignmentResults& aligned, WholeImageFusion& whole);

/// Headers over the caller's frames (16-bit samples, its pitches or packed rows), in its order.
std::vector<Mat> frameViews(const PLEV_Param& mr);
/// The run's copy of the caller's record: count, reference, descriptors, levels, crop and frames; the
/// modes that fuse first take five times the sensor gains.
void copyRunRecord(const PLEV_Param& mr, RunParams& run);
/// Brings every frame to the brightest frame's exposure (ISP x ADRC x sensor gain x shutter) through its
/// ISP gain, the first of equal frames being the brightest; the levels take frame 0's gains.
void equaliseExposures(RunParams& run);
/// The output's two slots over the caller's plane 0: the denoised picture, then the merely fused one
/// (the same slot without a network).
void outputViews(const KoviOFFSCREEN& out, const ModePlan& plan, Mat& denoised, Mat& fused);

/// Corrects the hot and cold pixels of the caller's frames in place, as the frames' Bayer pattern and
/// sample depth weigh them.
void correctBadPixels(const PLEV_Param& mr, int pattern, int depth);

/// The records that a PLEV's steps start from when a test runs one alone, without the entry points: the
/// run, its window and switches, its frames as far as they are aligned, its lens shading, the 8-bit
/// gamma table, the shared-memory record and the OpenCL context (null for none).
struct StepRecords {
  RunParams run;
  FrameGeometry sizes;
  RunSwitches switches;
  AlignmentResults aligned;
  LensShading shading;
  Mat gamma8;
  void* ion = nullptr;
  OclMfHandle ocl;
};

/// What the block pipeline asks its owner to do: task 0 fuses a block into the network's input, task 2
/// writes a finished block into the output; a stage buffer that cannot be had fails the run, whose
/// status the last stage returns. A new run asks for the host's callback and drops the blocks that
/// the last run demosaiced ahead.
class BlockSteps {
 public:
  virtual Status fuseBlock(int block, Mat& out, int thread) = 0;
  virtual void putBackBlock(const int16_t* buffer, int block, int stage) = 0;
  virtual Status status() const = 0;
  virtual void fail(Status s) = 0;
  virtual FactoryCallback* hostCallback() = 0;
  virtual void forgetBlocksAhead() = 0;

 protected:
  ~BlockSteps() = default;
};

// The block pipeline's steps are the object's own, and only its pipeline calls them through BlockSteps.
class PLEV final : private BlockSteps {
 public:
  PLEV();
  explicit PLEV(StepRecords r);
  ~PLEV();
  PLEV(const PLEV&) = delete;
  PLEV& operator=(const PLEV&) = delete;

  // The record's entry points (entry.cpp): its start-up, the network's, and one run.
  Status preInitialise(PLEV_Param* mr, int width, int height);
  Status initialise(PLEV_Param* mr, Status pre, int clmmodel, int iUse_hta);
  Status run(PLEV_Param* mr);
  /// Ends the start-up's threads and frees the network handles (release) or the device (post-release).
  void releaseNetworks(PLEV_Param* mr);
  void releaseDevice(PLEV_Param* mr);

  // The steps that a test runs alone, on the records it gives.
  void prepareBuffers(const PLEV_Param& mr);
  /// The last run's block layout.
  const BlockLayout& layout() const { return layout_; }
  /// Turns the post-processing branches on or off for the next runs.
  void setPostprocess(bool shift, bool tone_mapping) {
    switches_.shift = shift;
    switches_.tone_mapping = tone_mapping;
  }

  /// The pass-1 gains (shading.gain, by cell position of the Bayer pattern) on the rows of a finished
  /// block (B, G, R pixels, or a Bayer block in the sensor's phase; rows of padsz pixels; a second
  /// stacked image reuses the first's gain rows). rect is the block in window coordinates, or null for
  /// maps of the block's size.
  class RunLSC final : public ParallelTask {
   public:
    RunLSC(int pattern, const std::array<Mat, 4>& gain, int padsz, const Rect* rect, Mat& block);
    void operator()(int* next, int end) const override;

   private:
    Mat& block_;
    std::array<Mat, 4> view_;                 ///< the gains of B, first G, second G, R
    std::array<const Mat*, 4> ofPosition_{};  ///< the same views by cell position
    int pos_[4] = {};                         ///< the cell positions of B, first G, second G, R
    int padsz_;
  };

  // The run's records.
  const RunParams& run() const { return run_; }
  const AlignmentResults& aligned() const { return aligned_; }
  const FlowBlocks& flowBlocks() const { return flow_; }
  const Engines& engines() const { return engines_; }
  const LensShading& lensShading() const { return shading; }
  /// What this run's GPU records are filled from.
  OclRunSource oclRunSource() const { return plev::oclRunSource(fusionRecords()); }
  /// The run's status: written by the steps and the fusion stage, read by the last stage.
  Status status() const override { return ret.load(); }

 private:
  // Run steps, in the order of a run.
  /// The run's mode, its frames' Bayer pattern and depth, and the mode's block sides.
  void beginRun(uint8_t verbose, const ModePlan& plan, int pattern, int depth);
  Status runAll();
  /// The run's frame geometry, zoom stages and block sides, and its frames cut to the window.
  Status modifyInput();
  void setProcessModule();
  Status prepare();
  Status align();
  void prepareWarpRect0();
  /// The warp geometry of the run's window, crop and blocks, as prepare() sets it in warp_geo.
  WarpGeometry warpGeometry() const;
  /// Why the run's zoom stages do not fit its fusion route, or null when they do.
  const char* zoomRefusal() const;
  Status prepareAI();
  Status process();
  void postprocess();
  void releaseRunBuffers();

  // Alignment helpers.
  /// Chooses the reference and moves it to entry 0 of every per-frame array (swapReference).
  Status swapRef() { return swapReference(gamma8_lut, run_, aligned_, flow_, tables); }
  /// Fills the GPU records of engines() for the run's GPU work (fillOclRecords).
  Status prepareOCLPara() {
    OclRunSource source = oclRunSource();
    source.ocl = engines_.ocl.get();
    return fillOclRecords(source, engines_.para, engines_.gpu_ocl_para);
  }
  /// The records the fusion's inputs are made from.
  FusionRecords fusionRecords() const { return {run_, sizes, aligned_, flow_, layout_, tables, shading}; }
  /// The alignment's device flow: the lens-shading grid uploaded, every frame linearised and its
  /// luminance made on the device, then its flow onto the reference's into corspd, the planes in
  /// shared memory imported by their descriptors; the run's cancel is asked between frames.
  Status denseFlowGpu();
  /// The device flow of quad-Bayer frames, whose luminance the CPU makes; `lap` times each step.
  Status denseFlowGpuQuad(const std::function<void(const char*)>& lap);
  void interpolateFrames();
  void prepareWarpRect();

  // Geometry (geometry.cpp).
  /// Checks the block sides the CPU fusion carves its block images from and logs their size.
  Status prepareBlockBuffer();
  void putBackBlock(const int16_t* buffer, int block, int stage) override;

  // Lens shading (lens_shading.cpp).
  /// Makes shading.gpu_map, then, when the run has a table, imports and splits it.
  void prepareLSC(const PLEV_Param& mr);
  void releaseLSC();
  void import_lsc_table(const PLEV_Param& mr);
  void split_lsc_table();

  // Block fusion (block_fusion.cpp), and the whole-image fusion before it (whole_image_fusion.cpp).
  /// Fuses one block on block fusion thread `thread`, into the network's input.
  Status fuseBlock(int block, Mat& out, int thread) override;
  /// What the CPU block merge reads of this run.
  BlockMergeInput mergeInput() const { return plev::mergeInput(fusionRecords()); }
  /// What the device merge uploads of this run, and where it puts the blocks.
  OclRunInput oclRunInput() const;
  /// One block of the device merge, through the layer's fusion entry.
  Status fuseBlockOnDevice(int block, Mat& out);
  OclBlockPlaces oclBlockPlaces() const;
  Status copyFusedBlock(int block, Mat& out);
  Status fuseBlockTiles(int block, Mat& out);
  /// The aligned burst of this run, as the network input's steps read it.
  AlignedFrames alignedFrames() const { return plev::alignedFrames(fusionRecords()); }

  // The alignment's shared per-frame blocks (flow_buffers.cpp).
  void prepareFlowBuffers(const PLEV_Param& mr);
  /// Puts the run's plane-size headers over the blocks.
  void setFrameViews();
  void releaseBuffer();
  /// The descriptor of each frame's plane (fds, in frame order) where the plane still lies over one of
  /// the shared blocks, else 0: a plane made anew on the heap has none.
  std::vector<int32_t> heldDescriptors(const std::vector<Mat>& planes, const std::vector<void*>& blocks,
                                       const std::array<int32_t, 16>& fds) const;

  void verboseValue(const char* name, long value) const;
  void verboseValue(const char* name, double value) const;
  /// With trace set, the per-frame line of the operation whose signature is given.
  void traceFrame(const char* signature, int frame) const;
  bool logValues() const { return run_.verbose & kVerboseValues; }
  bool logTiming() const { return run_.verbose & kVerboseTiming; }
  /// The raw type word of the run's frames (depth and pattern), as the demosaics read it.
  int rawType() const { return rawTypeWord(run_.depth, run_.levels.pattern); }

  // The block pipeline's steps (BlockSteps), beside fuseBlock() and putBackBlock().
  void fail(Status s) override { ret.store(s); }
  FactoryCallback* hostCallback() override { return &engines_.callback; }
  /// Drops the blocks the last run demosaiced ahead: they belong to its frames.
  void forgetBlocksAhead() override {
    for (BlockWork& w : block_work) w.ahead_block = -1;
  }

  // The start-up's threads: the OpenCL device, and one network handle per network thread.
  Status startDevice();
  Status startNetworks();

  StepTimer timer;

  RunParams run_;
  RunSwitches switches_;
  FrameGeometry sizes;  ///< set by modifyInput()
  AlignmentResults aligned_;
  FlowBlocks flow_;
  LensShading shading;
  BlockLayout layout_;
  ValueTables tables;
  Engines engines_;
  // The device merge's records of a run: its frames and flows as the merge takes them, and where its
  // blocks sit (oclMergeRecords, at the start of the block pipeline).
  OclMfFrameBufs mergeBufs_;
  MergeGeometry mergeGeometry_;
  std::atomic<Status> ret{kOk};  ///< written by the fusion stage, read by the last stage
  Mat gamma8_lut;                ///< the 8-bit gamma table of the luminance, set by prepare()

  // Work images of the CPU block fusion (one set: one fusion thread).
  std::vector<BlockWork> block_work = std::vector<BlockWork>(1);

  // Views of the caller's output.
  Mat outputbgr;     ///< slot 0 of the output: the denoised picture
  Mat outputsecond;  ///< slot 1: the merely fused picture
  Mat outputy;       ///< the output read as a 16-bit Y plane of its size
  Mat outputuv;      ///< and its interleaved UV plane of half the size

  ZoomStages zoom_;  ///< set by modifyInput()

  WholeImageFusion whole_;

  // The multi-frame input of the CPU block fusion: every frame's warped block.
  std::vector<Mat> blk_frames;

 public:
  // Last, so that its threads are joined before anything they write is destroyed.
  ThreadManager thread_manager;
};

}  // namespace vorta::plev
