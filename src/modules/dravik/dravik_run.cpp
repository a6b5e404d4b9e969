/*
 * Turns a set of raw frames into one colour image, block by block, through a neural network. Run
 * first reads the parameter record, allocates shared buffers and gathers the settings for the
 * frame stages; then it computes luminance, moves the reference frame to index 0 and aligns the
 * others to it. Only then can the block windows be made, because they depend on the flow fields.
 * The pipeline then prepares, infers and finishes the blocks on three threads: in_ and out_ pass
 * between them by buffer index, while result_ and output_ are written by the finishing step alone.
 */
#include "modules/dravik/dravik_run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <cstdio>

#include "image/hx/error.h"
#include "image/hx/parallel.h"
#include "modules/dravik/alignment.h"
#include "modules/dravik/block_pipeline.h"
#include "modules/dravik/colour_tasks.h"
#include "modules/dravik/frame_tasks.h"
#include "modules/dravik/run_preparation.h"
#include "modules/dravik/shared_block.h"
#include "runtime/base/display_curves.h"
#include "runtime/platform/log.h"

namespace vorta::dravik {
namespace {

// Must match the pipeline, which numbers buffers by block mod 3: with a smaller value, block 2
// would index past in_ and out_.
constexpr int kBuffers = 3;
// The labels of the dense flow's reference and frame steps.
// clang-format off
constexpr const char* kDisReference = "OclDISSetRefFrameAIBayer(gpu_ocl_para.ocl, &gpu_ocl_para.info, luminary[0].data, fd_lum[0], src_rect)";
constexpr const char* kDisFrame = "OclDISSetCurFrameAIBayer(gpu_ocl_para.ocl, &gpu_ocl_para.info, luminary[i].data, fd_lum[i], flows[i].data, fd_flow[i], src_rect, src_rect)";
// clang-format on
constexpr size_t kInBlockValues = static_cast<size_t>(kTileCells) * kTileCells * kValuesPerCell;
constexpr size_t kOutBlockValues = static_cast<size_t>(kBlockPixels) * kBlockPixels * 3;

// The stage clock: the running total after each step, printed with its label when asked.
class StageClock {
 public:
  explicit StageClock(bool print) : print_(print), start_(hx::getTickCount()) {}
  void mark(const char* label) {
    const int64_t now = hx::getTickCount();
    // The printed figure is the total so far, not the step's own time. start_ later takes this
    // same `now`, so the time spent printing counts towards the next step and the total loses
    // nothing.
    sum_ += now - start_;
    if (print_)
      hx::printf(0, "%2d: %9.3f | %s\n", step_, static_cast<double>(sum_) * 1000.0 / hx::getTickFrequency(),
                 label);
    start_ = now;
    ++step_;
  }

 private:
  bool print_;
  int64_t start_;
  int64_t sum_ = 0;
  int step_ = 0;
};

// One line of the GPU parameter print: standard output and the log under "plev".
template <typename T>
void printParam(const char* format, const char* name, T value) {
  platform::printLine(platform::LineSinks::kOutputAndLog, ANDROID_LOG_INFO, "plev", format, name, value);
}

// The run's label of each GPU call that a stage call stands for.
const char* callLabel(StageCall call) {
  // There is no default case, so a compiler that checks switches can point out a StageCall added
  // without a label. The empty string below serves values outside the enumeration.
  switch (call) {
    case StageCall::kCreateMem:
      return "OclAIBayerCreateMem(ocl, WPSZ_W, WPSZ_H,PADSZ_W, PADSZ_H, para.warp_count)";
    case StageCall::kBindIon: return "OclAIBayerBindIon(ocl, &para)";
    case StageCall::kShadeAndLuminance: return "OclAIBayerLenshadeandLuminary(ocl, &para)";
    case StageCall::kDisCreateMem: return "OclDisCreateMemAIBayer(gpu_ocl_para.ocl, brows / 2, bcols / 2)";
    case StageCall::kDisReference: return kDisReference;
    case StageCall::kDisFrame: return kDisFrame;
  }
  return "";
}

// A failed GPU call of the luminance or dense-flow step, on the error sink; the run then fails.
Status reportFailedCall(const FrameStages& stages, Status s) {
  if (s != kOk) {
    char text[256];
    std::snprintf(text, sizeof text, "error when call `%s', return %d", callLabel(stages.failedCall()),
                  static_cast<int>(s));
    hx::report<hx::HxCore>(hx::kStsInternal, text);
  }
  return s;
}

// One block timing line: the milliseconds since the block's step began, after one of its sub-steps.
void printBlockTime(int b, int64_t t0, const char* label) {
  hx::printf(0, "block %3d: %4.3f | %s\n", b,
             static_cast<double>(hx::getTickCount() - t0) * 1000.0 / hx::getTickFrequency(), label);
}

int chooseReference(int idxref, int count, const std::vector<hx::Mat>& lum, const ScoreRegion& region,
                    const uint8_t* lut) {
  // An index in range is taken as given, and one past the end becomes the last frame. Values of
  // -count or lower mean the middle frame: with 6 frames, 9 gives 5 and -6 gives 3.
  if (idxref >= 0 && idxref < count) return idxref;
  if (idxref >= count) return count - 1;
  if (idxref <= -count) return count / 2;
  // What remains is a negative index that asks for a search over the first 1 - idxref frames: with
  // 6 frames, -2 scores frames 0, 1 and 2.
  const int n = std::min(count, 1 - idxref);
  std::vector<uint32_t> scores(count, 0);
  const Gradient task(lum, region, lut, scores);
  hx::runTask(hx::Range(0, n), task, -1);
  int best = 0;
  // The strict comparison keeps the earliest frame on a tie, so equal scores choose frame 0.
  for (int i = 1; i < n; ++i)
    if (scores[i] > scores[best]) best = i;
  return best;
}

// The state of a single run. An object serves one call of run(), since prepare appends to frames_,
// frameStep_ and fds_ without clearing them. The record, network and stages are held by reference
// and must outlive it.
class Run {
 public:
  Run(HX_DRAVIK_Param& mr, const RawFormat& format, const Network& network, FrameStages& stages)
      : mr_(mr),
        format_(format),
        network_(network),
        stages_(stages),
        clock_((mr.verbose & kVerboseTiming) != 0) {}

  Status run() {
    RETURN_IF_ERROR(prepare());
    clock_.mark("prepare and check");
    copyShadingGrids();
    clock_.mark("prepare lsc");
    RETURN_IF_ERROR(allocate());
    clock_.mark("createLscLumION()");
    // Must follow copyShadingGrids and allocate: it stores pointers into grid_ and views of in_,
    // so neither may be reallocated until the blocks are done.
    setOCLpara();
    if (mr_.verbose & kVerboseValues) printOCLpara();
    clock_.mark("setOCLpara()");
    // Takes the sensor's own pattern rather than phases_: a single-frame run has phases_ at BGGR
    // already, but its frame is converted only after the reference is chosen.
    RETURN_IF_ERROR(
        reportFailedCall(stages_, stages_.shadeAndLuminance(params_, phaseWord(format_.pattern), frameViews(),
                                                            gains_.view(), lumViews())));
    // The stages make their memory, bind the run's buffers and launch in one call: its three lines
    // share its time.
    clock_.mark("OclAIBayerCreateMem(ocl, WPSZ_W, WPSZ_H,PADSZ_W, PADSZ_H, para.warp_count)");
    clock_.mark("OclAIBayerBindIon(ocl, &para)");
    clock_.mark("OclAIBayerLenshadeandLuminary(ocl, &para)");
    clock_.mark("luminary");
    reference();
    clock_.mark("reference");
    // warpCount_ is either 1 or kNetworkFrames. A single frame has nothing to align to, so it is
    // only rearranged to BGGR, the order that prepare has already set in phases_.
    if (warpCount_ >= 2) {
      RETURN_IF_ERROR(align());
      clock_.mark("dis match");
    } else {
      convertToBggr(frames_[0], brows_, bcols_, frameStep_[0], format_.pattern);
      clock_.mark("convert pattern");
    }
    // The views are built here, after the reference swap and the alignment, so the stages see the
    // reference as frame 0 and flow fields that are filled in.
    RETURN_IF_ERROR(stages_.beginBlocks(params_, frameViews(), flowViews(), idxref_));
    clock_.mark("OclAIBayerSwapSrc(gpu_ocl_para.ocl, idxref)");
    prepareWindows();
    clock_.mark("prepareWarpRect()");
    clock_.mark("prepareOCLRect()");  // the block windows are made with the warp windows
    clock_.mark("prepareOCLFlow()");  // the flow fields went to the stages with the frames
    BlockMark mark;
    if (timing()) mark = [](int b, int64_t t0, const char* label) { printBlockTime(b, t0, label); };
    // The status is kept rather than returned at once, so that the stages and buffers are released
    // after a failed block as well.
    const Status piped =
        runBlockPipeline({static_cast<int>(blocks_.size()),
                          [this](int b, int buf, int64_t t0) { return prepareBlock(b, buf, t0); },
                          [this](int b, int buf, int64_t t0) { return inferBlock(b, buf, t0); },
                          [this](int b, int buf, int64_t t0) { return finishBlock(b, buf, t0); }, mark,
                          [this](const char* label) { clock_.mark(label); }});
    // The stages must let go of the buffers before the run frees them in the two release calls
    // below.
    stages_.endBlocks();
    clock_.mark("OclAIBayerUnBindIon(ocl, &para)");
    clock_.mark("OclAIBayerReleaseMem(ocl)");
    releaseLscLumION();
    clock_.mark("releaseLscLumION()");
    uninitIONbuff();
    clock_.mark("uninitIONbuff()");
    RETURN_IF_ERROR(piped);
    // Undoes on the output the rearrangement made to the single frame, so the image returns to the
    // sensor's layout.
    if (warpCount_ == 1) {
      restoreFromBggr(output_, outRows_, outCols_, outStep_, format_.pattern);
      clock_.mark("restore pattern");
    }
    // Reports the frame's index in the caller's order, and only on success; a failed run leaves
    // the requested value in the record.
    mr_.idxref = idxref_;
    return kOk;
  }

 private:
  Status prepare() {
    count_ = mr_.count;
    // With fewer frames than the network takes, one frame is processed alone. The reference may
    // still be chosen among all count_ frames, not just those that are merged.
    warpCount_ = count_ >= kNetworkFrames ? kNetworkFrames : 1;
    depth_ = format_.depth;
    rawsat_ = (1 << depth_) - 1;
    brows_ = mr_.input[0].i32Height;
    bcols_ = mr_.input[0].i32Width;
    hrows_ = brows_ / 2;
    hcols_ = bcols_ / 2;
    crop_ = {mr_.left, mr_.top, mr_.right, mr_.bottom};
    // A crop that covers the whole frame becomes the empty crop, so later code has one case to
    // test for "no crop".
    if (crop_.left == 0 && crop_.top == 0 && crop_.right == bcols_ && crop_.bottom == brows_) crop_ = {};
    for (int i = 0; i < count_; ++i) {
      frames_.push_back(reinterpret_cast<uint16_t*>(mr_.input[i].ppu8Plane[0]));
      frameStep_.push_back(static_cast<size_t>(bcols_));
      fds_.push_back(mr_.rpc_fd[i]);
    }
    output_ = reinterpret_cast<uint16_t*>(mr_.output.ppu8Plane[0]);
    // The pitch is in bytes and outStep_ in 16-bit samples: a pitch of 3072 gives 1536. A pitch of
    // 0 means packed rows of width * 3 samples.
    outStep_ = mr_.output.pi32Pitch[0] != 0 ? static_cast<size_t>(mr_.output.pi32Pitch[0]) / 2
                                            : static_cast<size_t>(mr_.output.i32Width) * 3;
    outRows_ = crop_.empty() ? brows_ : crop_.bottom - crop_.top;
    outCols_ = crop_.empty() ? bcols_ : crop_.right - crop_.left;
    // Every row of the output, its padding past the pixels too, starts at 0.
    const size_t rowBytes = mr_.output.pi32Pitch[0] != 0 ? static_cast<size_t>(mr_.output.pi32Pitch[0])
                                                         : static_cast<size_t>(mr_.output.i32Width) * 6;
    std::memset(output_, 0, static_cast<size_t>(mr_.output.i32Height) * rowBytes);
    // Phases describe the frames as the block steps will see them, which for a single frame is
    // after its conversion to BGGR.
    phases_ = warpCount_ == 1 ? phaseWord(CellPattern::kBGGR) : phaseWord(format_.pattern);
    const NormConstants k = normConstants(Norm::kLinear, mr_.sensorgain, mr_.wbbgr.data(), depth_);
    cvtK_ = k.cvtK;
    cvtB_ = k.cvtB;
    InverseInputs inv{Norm::kLinear, k, network_.dq(), rawsat_, mr_.rawdark, {}, mr_.ispgain};
    std::copy(mr_.wbbgr.begin(), mr_.wbbgr.end(), inv.wbbgr);
    // Built once, because the tables depend only on the run's gains and levels; finishBlock merely
    // reads them.
    ivst_ = inverseTables(inv);
    hx::Mat mask;
    if (mr_.mask.ppu8Plane[0] != nullptr)
      mask = hx::Mat(mr_.mask.i32Height, mr_.mask.i32Width, hx::HX_8UC1, mr_.mask.ppu8Plane[0],
                     static_cast<size_t>(mr_.mask.pi32Pitch[0]));
    blocks_ = blockGrid(brows_, bcols_, crop_, mask);
    result_.assign(kOutBlockValues, 0);
    // A header over result_'s memory, through which the matrix and tone tasks write. result_ must
    // therefore keep its size from here on.
    resultMat_ = hx::Mat(kBlockPixels, kBlockPixels, hx::HX_16UC3, result_.data());
    if (mr_.dogamma != 0) {
      // The table has 2^14 = 16384 entries, so it is made once and reused for each block. It keeps
      // a pointer to resultMat_, so the Run must stay where it is. A null gamma_ means no tone
      // step.
      gamma_ = std::make_unique<hx::Gamma>(&resultMat_, 14, mr_.curve, false);
      if (!gamma_->valid()) return kInvalidArgument;
    }
    return kOk;
  }

  void copyShadingGrids() {
    if (mr_.dolsc != 0) {
      // The grids in phase order. The record's planes are R, Gr, Gb, B; Gr is the green on red's rows.
      const int redRow = colourPhases(phases_)[0] >> 1;
      for (int phase = 0; phase < 4; ++phase) {
        const CellColour c = phaseColour(phases_, phase);
        // For BGGR, phases 0 to 3 are B, G, G, R and red is on row 1. Phase 2 shares that row and
        // takes plane 1, phase 1 takes plane 2, and the ends take planes 3 and 0.
        const int src = c == CellColour::kRed    ? 0
                        : c == CellColour::kBlue ? 3
                        : (phase >> 1) == redRow ? 1
                                                 : 2;
        grid_[phase].resize(static_cast<size_t>(mr_.lsc.i32Width) * mr_.lsc.i32Height);
        // Copied row by row because the source pitch is in bytes and may include padding, while
        // grid_ is packed.
        for (int r = 0; r < mr_.lsc.i32Height; ++r)
          std::memcpy(grid_[phase].data() + static_cast<size_t>(r) * mr_.lsc.i32Width,
                      mr_.lsc.ppu8Plane[src] + static_cast<size_t>(r) * mr_.lsc.pi32Pitch[src],
                      sizeof(float) * mr_.lsc.i32Width);
      }
    }
  }

  Status allocate() {
    // One value per 2 x 2 raw cell. A 4000 x 3000 frame has 3,000,000 cells: 24 MB for the gains
    // (four 16-bit planes), 6 MB for each luminance plane and 24 MB for each flow field.
    const size_t plane = static_cast<size_t>(hrows_) * hcols_;
    RETURN_IF_ERROR(gains_.allocate(plane * 4 * sizeof(int16_t)));
    // Sized for all frames, not only the warped ones, since any of them may become the reference
    // and swap its planes with frame 0.
    lum_.resize(count_);
    flows_.resize(count_);
    for (int i = 0; i < count_; ++i) {
      RETURN_IF_ERROR(lum_[i].allocate(plane * sizeof(int16_t)));
      RETURN_IF_ERROR(flows_[i].allocate(plane * 2 * sizeof(float)));
    }
    for (int k = 0; k < kBuffers; ++k) {
      // Each input buffer holds the block from every merged frame, so its size grows with
      // warpCount_; the output is one colour block whatever the count.
      RETURN_IF_ERROR(in_[k].allocate(kInBlockValues * warpCount_ * sizeof(uint16_t)));
      RETURN_IF_ERROR(out_[k].allocate(kOutBlockValues * sizeof(uint16_t)));
    }
    return kOk;
  }

  // The gain planes, the luminance planes and the flow fields go once the blocks are done.
  void releaseLscLumION() {
    gains_ = {};
    lum_.clear();
    flows_.clear();
  }

  // The network's buffers.
  void uninitIONbuff() {
    for (int k = 0; k < kBuffers; ++k) {
      in_[k] = {};
      out_[k] = {};
    }
  }

  void setOCLpara() {
    OclAIBayerPara& p = params_;
    p.brows = brows_;
    p.bcols = bcols_;
    p.rawdark = mr_.rawdark;
    p.rawsat = rawsat_;
    p.ispgain = mr_.ispgain;
    std::copy(mr_.wbbgr.begin(), mr_.wbbgr.end(), p.wbbgr);
    p.pat = phases_;
    // Without shading correction the grid is left as constructed, with no tables attached.
    if (mr_.dolsc != 0) {
      p.grid = {{grid_[0].data(), grid_[1].data(), grid_[2].data(), grid_[3].data()},
                mr_.lsc.i32Width,
                mr_.lsc.i32Height};
    }
    NormaliseParams& n = p.normalise;
    const float s = static_cast<float>(rawsat_ - mr_.rawdark);
    for (int k = 0; k < 4; ++k) {
      n.colour[k] = static_cast<int>(phaseColour(phases_, k));
      // Reverses the colour code: blue 0 goes to channel 2, green 1 stays at 1 and red 2 goes to
      // 0.
      n.channel[k] = 2 - n.colour[k];  // the network takes R, G, B
    }
    n.rawdark = mr_.rawdark;
    n.cvtK = cvtK_;
    n.cvtB = cvtB_;
    // The reciprocal is formed in double and narrowed once. Saturation must differ from the black
    // level, or there is no range to divide by.
    n.inv = static_cast<float>(1.0 / static_cast<double>(s));
    std::copy(mr_.wbbgr.begin(), mr_.wbbgr.end(), n.gain);
    // What raw saturation normalises to, by the same line as any sample: with s = 959, cvtK_ = 2
    // and cvtB_ = 0 it is 1918 / 959 = 2.
    n.maxValue = (cvtK_ * s + cvtB_) * n.inv;
    n.quant = 1;
    n.scale = network_.inScale();
    n.zeroPoint = network_.inZero();
    p.count = count_;
    p.warp_count = warpCount_;
    p.block_num = kBuffers;
    p.block_height = kTileCells;
    p.block_width = kTileCells * kValuesPerCell * warpCount_;
    for (int b = 0; b < kBuffers; ++b) p.block[b] = in_[b].view();
    setDisPara(p.dis, hrows_, hcols_);
  }

  // Runs before reference(), so frames, descriptors and luminance planes are listed in the
  // caller's order, not with the reference first.
  void printOCLpara() const {
    constexpr float kGblack = 0.0625f;  // printed only
    const OclAIBayerPara& p = params_;
    const char* kInt = "%s=%d\n";
    const char* kFloat = "%s=%f\n";
    const char* kPtr = "%s=%p\n";
    printParam(kInt, "para.bcols", p.bcols);
    printParam(kInt, "para.brows", p.brows);
    printParam(kInt, "para.top", crop_.top);
    printParam(kInt, "para.bottom", crop_.bottom);
    printParam(kInt, "para.left", crop_.left);
    printParam(kInt, "para.right", crop_.right);
    for (const float w : p.wbbgr) printParam(kFloat, "para.wbbgr[i]", static_cast<double>(w));
    printParam(kFloat, "para.sensorgain", static_cast<double>(mr_.sensorgain));
    printParam(kFloat, "para.ispgain", static_cast<double>(p.ispgain));
    printParam(kInt, "para.rawsat", p.rawsat);
    printParam(kInt, "para.rawdark", p.rawdark);
    printParam(kInt, "para.pat", static_cast<int>(p.pat));
    printParam(kInt, "para.count", p.count);
    for (int i = 0; i < count_; ++i) {
      printParam(kInt, "para.src_fd[i]", fds_[i]);
      printParam(kPtr, "(void*)para.src_ptr[i]", static_cast<void*>(frames_[i]));
    }
    for (const float* t : p.grid.table) printParam(kPtr, "para.table[i]", static_cast<const void*>(t));
    printParam(kInt, "para.table_cols", p.grid.cols);
    printParam(kInt, "para.table_rows", p.grid.rows);
    printParam(kInt, "para.lsc_fd", gains_.view().fd);
    printParam(kPtr, "(void*)para.lsc_ptr", gains_.as<void>());
    for (const SharedBlock& l : lum_) {
      printParam(kPtr, "(void*)para.luminary_ptr[i]", l.as<void>());
      printParam(kInt, "para.luminary_fd[i]", l.view().fd);
    }
    const AIBayerDisPara& d = p.dis;
    printParam(kInt, "para.dis.finest_scale", d.finest_scale);
    printParam(kInt, "para.dis.grad_descent_iter", d.grad_descent_iter);
    printParam(kInt, "para.dis.variational_refinement_iter", d.variational_refinement_iter);
    printParam(kInt, "para.dis.use_mean_normalization", static_cast<int>(d.use_mean_normalization));
    printParam(kInt, "para.dis.use_spatial_propagation", static_cast<int>(d.use_spatial_propagation));
    printParam(kInt, "para.dis.coarsest_scale", d.coarsest_scale);
    printParam(kInt, "para.dis.dis_coarsest", d.dis_coarsest);
    for (int i = d.finest_scale; i < d.coarsest_scale; ++i) {
      printParam(kInt, "para.dis.patch_size[i]", d.patch_size[i]);
      printParam(kInt, "para.dis.patch_stride[i]", d.patch_stride[i]);
      printParam(kInt, "para.dis.border_size[i]", d.border_size[i]);
      printParam(kInt, "para.dis.patch_size_half[i]", d.patch_size_half[i]);
      // dis_type is read only for scales below kTypedScales; coarser ones print 0 rather than
      // index past that limit.
      printParam(kInt, "para.dis.dis_type[i]", i < flow::kTypedScales ? d.dis_type[i] : 0);
    }
    printParam(kInt, "para.dis.dis_width", d.dis_width);
    printParam(kInt, "para.dis.dis_height", d.dis_height);
    printParam(kInt, "para.norm", static_cast<int>(mr_.norm));
    printParam(kFloat, "para.gblack", static_cast<double>(kGblack));
    printParam(kInt, "para.clip", 1);  // normalised values clamp at the saturation code's
    printParam(kFloat, "para.cvt_k", static_cast<double>(cvtK_));
    printParam(kFloat, "para.cvt_b", static_cast<double>(cvtB_));
    printParam(kInt, "para.quant", p.normalise.quant);
    printParam(kFloat, "para.scale", static_cast<double>(p.normalise.scale));
    printParam(kInt, "para.zero_point", p.normalise.zeroPoint);
    printParam(kInt, "para.block_num", kBuffers);
    printParam(kInt, "para.block_width", kTileCells * kValuesPerCell * warpCount_);
    printParam(kInt, "para.block_height", kTileCells);
    printParam(kInt, "para.total", static_cast<int>(blocks_.size()));
    for (const SharedBlock& b : in_) {
      printParam(kInt, "para.block_fd[i]", b.view().fd);
      printParam(kPtr, "(void*)para.block_ptr[i]", b.as<void>());
    }
    printParam(kInt, "para.rgbnet", 1);
  }

  // The lists are rebuilt on each call rather than cached, so a call made after reference() gives
  // the swapped order. The same holds for the luminance and flow views below.
  std::vector<SharedView> frameViews() const {
    std::vector<SharedView> v;
    for (int i = 0; i < count_; ++i) v.push_back({frames_[i], fds_[i]});
    return v;
  }
  std::vector<SharedView> lumViews() const {
    std::vector<SharedView> v;
    for (const SharedBlock& b : lum_) v.push_back(b.view());
    return v;
  }
  std::vector<SharedView> flowViews() const {
    std::vector<SharedView> v;
    for (const SharedBlock& b : flows_) v.push_back(b.view());
    return v;
  }
  // Wraps the shared planes without copying them, so the matrices are usable only while lum_ keeps
  // its blocks.
  std::vector<hx::Mat> lumMats() {
    std::vector<hx::Mat> v;
    for (SharedBlock& b : lum_) v.emplace_back(hrows_, hcols_, hx::HX_16SC1, b.as<void>());
    return v;
  }
  std::vector<float*> flowPtrs() {
    std::vector<float*> v;
    for (SharedBlock& b : flows_) v.push_back(b.as<float>());
    return v;
  }

  void reference() {
    const ScoreRegion region = scoreRegion(hrows_, hcols_, crop_.left, crop_.top, crop_.right, crop_.bottom);
    idxref_ = chooseReference(mr_.idxref, count_, lumMats(), region, rec709ByteTable().data());
    // Index 0 is the reference for all later steps, so every per-frame list must be swapped alike.
    // With idxref_ = 2 and four frames, the order becomes 2, 1, 0, 3. frameStep_ needs no swap
    // because its entries are all bcols_.
    if (idxref_ != 0) {
      std::swap(frames_[0], frames_[idxref_]);
      std::swap(lum_[0], lum_[idxref_]);
      std::swap(flows_[0], flows_[idxref_]);
      if (mr_.verbose & kVerboseValues) hx::printf(0, "%-40sidxref = %d\n", "| |", idxref_);
      std::swap(fds_[0], fds_[idxref_]);
    }
  }

  Status align() {
    const std::vector<hx::Mat> lum = lumMats();
    std::vector<float*> flows = flowPtrs();
    estimateHomographies(lum, warpCount_, rec709ByteTable().data(), homos_, valid_, mr_.verbose);
    clock_.mark("homo ransac");
    const bool allValid =
        std::all_of(valid_.begin(), valid_.begin() + warpCount_, [](uint8_t v) { return v != 0; });
    // One frame without a usable homography sends all of them to dense flow over the whole frame;
    // the two methods are not mixed by frame.
    if (!allValid) return dis(true);
    const CalcFlow task(homos_, flows, hrows_, hcols_);
    // Starts at 1, since the reference is not warped and needs no flow.
    hx::runTask(hx::Range(1, warpCount_), task, -1);
    clock_.mark("calc flow");
    // The face search comes second, on fields that CalcFlow has already filled; in the reverse
    // order CalcFlow would write over its result.
    if (mr_.facecnt != 0) return dis(false);
    return kOk;
  }

  // Dense flow over the whole half-size frame or the face window. The stages search every frame in
  // one call: the lines of its steps share its time.
  Status dis(bool whole) {
    RETURN_IF_ERROR(reportFailedCall(
        stages_,
        stages_.denseFlow(flowSettings(params_.dis), lumViews(), hrows_, hcols_, warpCount_,
                          denseFlowWindow(whole, mr_.facerect.data(), brows_, bcols_), flowViews())));
    clock_.mark("OclDisCreateMemAIBayer(gpu_ocl_para.ocl, brows / 2, bcols / 2)");
    clock_.mark(kDisReference);
    for (int i = 1; i < warpCount_; ++i) clock_.mark(kDisFrame);
    clock_.mark("OclDisReleaseMem(gpu_ocl_para.ocl)");
    return kOk;
  }

  void prepareWindows() {
    jobs_.resize(blocks_.size());
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const hx::Rect pad = blocks_[b].pad;
      const hx::Rect half{pad.x / 2, pad.y / 2, pad.width / 2, pad.height / 2};
      BlockJob& job = jobs_[b];
      job.block = pad;
      // Every entry starts as the padded block itself. Entry 0 keeps that value, since the
      // reference is read without a warp; the loop replaces the others.
      job.warp.assign(warpCount_, pad);
      job.half.assign(warpCount_, half);
      for (int i = 1; i < warpCount_; ++i) {
        // Reads the flow under the block to find which part of frame i it needs, so alignment must
        // be finished. Limits are the last valid half-size column and row, and the row step is
        // bcols_ floats because a cell holds two.
        const hx::Rect w =
            limitWindow(flows_[i].as<float>(), static_cast<size_t>(bcols_), half, hcols_ - 1, hrows_ - 1);
        // Doubling returns to raw pixels and keeps the window on even coordinates, so its first
        // sample always has phase 0: {10, 20, 300, 300} becomes {20, 40, 600, 600}.
        job.warp[i] = {2 * w.x, 2 * w.y, 2 * w.width, 2 * w.height};
      }
    }
  }

  bool timing() const { return (mr_.verbose & kVerboseTiming) != 0; }

  // Called from all three pipeline threads, so it reads only the verbose flags and its arguments.
  // clock_ has no lock and is left to the calling thread.
  void mark(int b, int64_t t0, const char* label) const {
    if (timing()) printBlockTime(b, t0, label);
  }

  Status prepareBlock(int b, int buf, int64_t t0) {
    // Fills in_[buf] through the views that setOCLpara put into params_.block, which is why the
    // buffer itself is not passed.
    RETURN_IF_ERROR(stages_.block(jobs_[b], buf));
    mark(b, t0, "vst warp");
    return kOk;
  }

  Status inferBlock(int b, int buf, int64_t t0) const {
    // Blocks 1 and 4 share buffer 1, so these pointers are valid for this block only until the
    // pipeline hands the buffer on.
    RETURN_IF_ERROR(network_.infer(in_[buf].as<uint16_t>(), out_[buf].as<uint16_t>(), warpCount_));
    mark(b, t0, "npu process");
    return kOk;
  }

  Status finishBlock(int b, int buf, int64_t t0) {
    const Inverse inverse(out_[buf].as<uint16_t>(), ivst_.data(), result_.data(), kBlockPixels);
    // Rewrites the whole of result_ from the network's codes, so the previous block leaves nothing
    // behind. The steps below then change result_ in place, and their order matters: shading and
    // the matrix need linear samples, so the tone table goes last.
    hx::runTask(hx::Range(0, kBlockPixels), inverse, 1);
    mark(b, t0, "inverse vst");
    const BlockRects& r = blocks_[b];
    if (mr_.dolsc != 0) {
      const BlockShading s{gains_.as<int16_t>(), hrows_, hcols_, colourPhases(phases_)};
      // result_ covers the padded block, so the pad's origin, not the inner block's, lines it up
      // with the gain planes.
      const RunLSC lsc(s, {r.pad.x, r.pad.y}, result_.data(), kBlockPixels);
      hx::runTask(hx::Range(0, kTileCells), lsc, 1);
      mark(b, t0, "lsc");
    }
    if (mr_.doccm != 0) {
      const hx::CCM ccm(&resultMat_, 14, mr_.ccm.data());
      hx::runTask(hx::Range(0, kBlockPixels), ccm, 1);
      mark(b, t0, "ccm");
    }
    if (gamma_) {
      hx::runTask(hx::Range(0, kBlockPixels), *gamma_, 1);
      mark(b, t0, "gamma");
    }
    putBack(r);
    mark(b, t0, "put back");
    return kOk;
  }

  // Copies the block's 512 region, clipped to the crop, into the output.
  void putBack(const BlockRects& r) {
    const int x0 = crop_.empty() ? 0 : crop_.left, y0 = crop_.empty() ? 0 : crop_.top;
    // The overlap is in frame coordinates: a block over columns 0 to 511 with the crop starting at
    // 100 copies from xa = 100 up to xb = 512, which is 412 pixels.
    const int xa = std::max(r.block.x, x0), xb = std::min(r.block.x + r.block.width, x0 + outCols_);
    const int ya = std::max(r.block.y, y0), yb = std::min(r.block.y + r.block.height, y0 + outRows_);
    // Blocks outside the crop have nothing to copy. Without this test a negative xb - xa would
    // turn into a huge size in memcpy.
    if (xa >= xb || ya >= yb) return;
    for (int y = ya; y < yb; ++y) {
      // The source is counted from the pad's corner and the destination from the crop's. With xa =
      // 100, pad.x = -80 and x0 = 100, source column 180 goes to output column 0.
      const uint16_t* src =
          result_.data() + (static_cast<size_t>(y - r.pad.y) * kBlockPixels + (xa - r.pad.x)) * 3;
      uint16_t* dst = output_ + static_cast<size_t>(y - y0) * outStep_ + static_cast<size_t>(xa - x0) * 3;
      std::memcpy(dst, src, sizeof(uint16_t) * 3 * (xb - xa));
    }
  }

  HX_DRAVIK_Param& mr_;
  RawFormat format_;
  const Network& network_;
  FrameStages& stages_;
  // Used on the calling thread only, which also receives the pipeline's stage marks.
  StageClock clock_;

  int count_ = 0, warpCount_ = 0, depth_ = 0, rawsat_ = 0, idxref_ = 0;
  int brows_ = 0, bcols_ = 0, hrows_ = 0, hcols_ = 0;
  Crop crop_;
  uint32_t phases_ = 0;
  // frames_, fds_, lum_ and flows_ run in parallel by frame index and are reordered together in
  // reference().
  std::vector<uint16_t*> frames_;
  std::vector<size_t> frameStep_;
  std::vector<int> fds_;
  uint16_t* output_ = nullptr;
  size_t outStep_ = 0;
  int outRows_ = 0, outCols_ = 0;
  float cvtK_ = 0, cvtB_ = 0;
  std::vector<uint16_t> ivst_;
  std::vector<BlockRects> blocks_;
  std::vector<BlockJob> jobs_;
  std::vector<uint16_t> result_;
  hx::Mat resultMat_;
  std::unique_ptr<hx::Gamma> gamma_;
  std::array<std::vector<float>, 4> grid_;
  OclAIBayerPara params_;
  SharedBlock gains_;
  std::vector<SharedBlock> lum_, flows_;
  // Input and output buffers rotate with the block number; a buffer may be refilled only once the
  // stage that reads it has finished.
  SharedBlock in_[kBuffers], out_[kBuffers];
  std::vector<std::array<double, 9>> homos_;
  std::vector<uint8_t> valid_;
};

}  // namespace

Status runDravik(HX_DRAVIK_Param& mr, const RawFormat& format, const Network& network, FrameStages& stages) {
  Run run(mr, format, network, stages);
  // The record points at its run state while the run runs, and at nothing once it has ended.
  mr.impl = &run;
  // The status is held so that impl can be cleared on failure too, before `run` leaves the stack.
  const Status status = run.run();
  mr.impl = nullptr;
  return status;
}

}  // namespace vorta::dravik
