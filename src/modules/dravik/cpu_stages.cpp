// The frame stages on the CPU: the row functions of frame_kernels over the shared buffers.

#include <vector>

#include "modules/dravik/alignment.h"
#include "modules/dravik/frame_stages.h"

namespace vorta::dravik {
namespace {

// Works on the caller's memory: beginBlocks keeps views of the frames and flow fields and block()
// reads through them, so beginBlocks must come first and those buffers must live until the last
// block. One staging_ serves all calls, so block() must not run on two threads at once.
class CpuStages final : public FrameStages {
 public:
  Status shadeAndLuminance(const OclAIBayerPara& p, uint32_t lumPhases, const std::vector<SharedView>& frames,
                           SharedView gains, const std::vector<SharedView>& luminance) override {
    const int hrows = p.brows / 2, hcols = p.bcols / 2;
    if (p.grid.cols > 0) shadingGainPlanes(p.grid, hrows, hcols, static_cast<int16_t*>(gains.data));
    float gain[4];
    // Spreads the range from rawdark to rawsat over kLumMax: with 64 and 1023, one raw step is
    // worth kLumMax / 959 before the gains. rawsat must exceed rawdark.
    const float scale = p.ispgain * (static_cast<float>(kLumMax) / static_cast<float>(p.rawsat - p.rawdark));
    // Two bits per phase pick the white-balance gain: phase 2 reads bits 4 and 5.
    for (int k = 0; k < 4; ++k) gain[k] = p.wbbgr[(lumPhases >> (2 * k)) & 3] * scale;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto* frame = static_cast<const uint16_t*>(frames[i].data);
      auto* lum = static_cast<int16_t*>(luminance[i].data);
      for (int y = 0; y < hrows; ++y)
        luminanceRow(frame + static_cast<size_t>(2 * y) * p.bcols,
                     frame + static_cast<size_t>(2 * y + 1) * p.bcols, hcols, gain, p.rawdark,
                     lum + static_cast<size_t>(y) * hcols);
    }
    return kOk;
  }

  Status beginBlocks(const OclAIBayerPara& p, const std::vector<SharedView>& frames,
                     const std::vector<SharedView>& flows, int /*reference*/) override {
    params_ = p;
    frames_ = frames;
    flows_ = flows;
    // This bounds the warp windows: width * height must not exceed 672 * 672, at three samples
    // each.
    staging_.resize(static_cast<size_t>(672) * 672 * 3);
    return kOk;
  }

  Status denseFlow(const flow::DisSettings& settings, const std::vector<SharedView>& luminance, int rows,
                   int cols, int frames, hx::Rect window, const std::vector<SharedView>& flows) override {
    std::vector<hx::Mat> lum;
    std::vector<float*> f;
    for (int i = 0; i < frames; ++i) {
      lum.emplace_back(rows, cols, hx::HX_16SC1, luminance[i].data);
      f.push_back(static_cast<float*>(flows[i].data));
    }
    // Set before the call, so that a failure is named after this step.
    failed_ = StageCall::kDisFrame;
    return vorta::dravik::denseFlow(settings, lum, frames, window, f, rows, cols);
  }

  Status block(const BlockJob& job, int buf) override {
    const NormaliseParams& n = params_.normalise;
    auto* net = static_cast<uint16_t*>(params_.block[buf].data);
    const size_t step = static_cast<size_t>(params_.bcols);
    const BlockLayout reference{0, params_.warp_count};
    // Frame 0 is the reference and needs no warp, so it goes straight into the network's buffer.
    normaliseWindow(n, static_cast<const uint16_t*>(frames_[0].data), step, job.block, &reference, net);
    const uint16_t zero = quantisedZero(n);
    for (int i = 1; i < params_.warp_count; ++i) {
      const hx::Rect w = job.warp[i];
      // staging_ still holds samples of earlier windows. Filling it with the code for zero keeps
      // them out of the warp wherever normaliseWindow writes nothing.
      std::fill(staging_.begin(), staging_.begin() + static_cast<ptrdiff_t>(w.width) * w.height * 3, zero);
      normaliseWindow(n, static_cast<const uint16_t*>(frames_[i].data), step, w, nullptr, staging_.data());
      const BlockLayout layout{i, params_.warp_count};
      // The flow field is half size with two floats per cell, so for an even width its row step is
      // 2 * (bcols / 2) = bcols floats.
      warpIntoBlock(staging_.data(), w, static_cast<const float*>(flows_[i].data),
                    static_cast<size_t>(params_.bcols), job.half[i], job.block, layout, net);
    }
    return kOk;
  }

  void endBlocks() override {}

 private:
  OclAIBayerPara params_;
  std::vector<SharedView> frames_, flows_;
  std::vector<uint16_t> staging_;
};

}  // namespace

flow::DisSettings flowSettings(const AIBayerDisPara& dis) {
  return flow::settingsOf(dis, flow::kDepthOfWindow, dis.dis_type,
                          {flow::SearchType::kTwoRounds, flow::SearchType::kRowPasses});
}

std::unique_ptr<FrameStages> makeCpuStages() { return std::make_unique<CpuStages>(); }

}  // namespace vorta::dravik
