#include "modules/plev/ai_factory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/hx/error.h"
#include "image/hx/resize.h"
#include "modules/plev/clm.h"
#include "modules/plev/dumps.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/shared_memory.h"
#include "modules/plev/tasks.h"
#include "modules/plev/warp_rects.h"
#include "runtime/base/plain_gamma.h"

namespace vorta::plev {
namespace {

constexpr int kSlotsPerThread = 3;

// Maps every sample of rows [0, rows) of a 3-channel block through a table, exchanging the first and
// the last channel when asked. The row loops read their table and length from locals of their own:
// the 16-bit stores may alias anything reached through a reference.
template <bool kSwap>
void inverseRow(uint16_t* p, int rowLength, const uint16_t* lut) {
  for (int i = 0; i < rowLength; i += 3) {
    const uint16_t a = p[i], b = p[i + 1], c = p[i + 2];
    p[i] = lut[kSwap ? c : a];
    p[i + 1] = lut[b];
    p[i + 2] = lut[kSwap ? a : c];
  }
}

void inverse(int16_t* data, int rows, int rowLength, const uint16_t* lut, bool swap) {
  forEachItem(
      Range(0, rows),
      [data, rowLength, lut, swap](int r) {
        uint16_t* p = reinterpret_cast<uint16_t*>(data) + static_cast<size_t>(r) * rowLength;
        swap ? inverseRow<true>(p, rowLength, lut) : inverseRow<false>(p, rowLength, lut);
      },
      1);
}

// The pass-1 lens shading of a finished block: rows of its record's image from the start, rows of
// NPADSZ_OUT pixels, at the block's own rectangle.
void shadeBlock(const FusionRecords& r, int16_t* data, int rows, int type, int block) {
  Mat image(rows, r.layout.NPADSZ_OUT, type, data);
  runTask(Range(0, rows),
          PLEV::RunLSC(r.run.levels.pattern, r.shading.gain, r.layout.geo.PADSZ,
                       &r.layout.blocks.block_rects_win[block], image),
          -1);
}

}  // namespace

void aisrInverse(const uint16_t* a, uint16_t* b, int rows, int pixels, const uint16_t* const tables[3]) {
  const uint16_t *t0 = tables[0], *t1 = tables[1], *t2 = tables[2];
  forEachItem(
      Range(0, rows),
      [a, b, pixels, t0, t1, t2](int y) {
        const uint16_t* s = a + static_cast<size_t>(y) * 3 * pixels;
        uint16_t* d = b + static_cast<size_t>(y) * 3 * pixels;
        for (int c = 0; c < pixels; ++c) {
          const uint16_t red = s[3 * c + 2], green = s[3 * c + 1], blue = s[3 * c];
          d[3 * c] = t0[red];
          d[3 * c + 1] = t1[green];
          d[3 * c + 2] = t2[blue];
        }
      },
      1);
}

void gammaToLinear(const uint16_t* in, float* out, size_t count) {
  constexpr double kMax = 65535.0;
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(std::pow(in[i] / kMax, PlainGamma::kPow));
}

void linearToGamma(const float* in, uint16_t* out, size_t count) {
  constexpr double kMax = 65535.0;
  for (size_t i = 0; i < count; ++i) {
    const double f = std::clamp(static_cast<double>(in[i]), 0.0, 1.0);
    out[i] = static_cast<uint16_t>(std::rint(std::pow(f, PlainGamma::kInvPow) * kMax));
  }
}

void AIFactory::setup() {
  const int c = r_.run.plan.networkThreads;
  nmodules = r_.run.plan.noNetwork ? 2 : 3;
  // One fusion thread: the host's callback is asked after each block, in block order, and a cancel
  // leaves no block but the one in hand half fused.
  threads = nmodules == 2 ? std::vector<int>{1, 1} : std::vector<int>{1, c, 1};
  slots.assign(nmodules + 1, 0);
  slots[0] = r_.layout.blocks.block_count;
  for (int q = 1; q < nmodules; ++q)
    slots[q] = nmodules == 2 ? kSlotsPerThread : kSlotsPerThread * std::max(c, 1);
  total = r_.layout.blocks.block_count;
  next = 0;
  finished.store(0);
  stop.store(false);
  debug = r_.run.verbose;
  callback = steps_.hostCallback();
  steps_.forgetBlocksAhead();
  prepare_buffers();
  if (steps_.status() != kOk) return;
  startFlowRelease();
  reset_status();
  init_perf();
}

void AIFactory::prepare_buffers() {
  freeStageBuffers();
  records_.resize(nmodules + 1);
  buffers.assign(nmodules + 1, {});
  // The first stage writes blocks of stage 1's side. With two stages NPADSZ_IN is stage 0's side,
  // which is smaller when stage 0 zooms, so the queue takes stage 1's.
  const int in = r_.layout.blksz[1], out = r_.layout.NPADSZ_OUT;
  const int ch = r_.run.plan.bayerNetwork ? 1 : 3;
  for (int q = 1; q < nmodules; ++q) {
    for (int s = 0; s < slots[q]; ++s) {
      auto rec = std::make_unique<StageBuffer>();
      int rows = 2 * out, cols = out, type = r_.run.plan.bayerNetwork ? hx::HX_16SC1 : hx::HX_16SC3;
      if (q == 1) {
        // The multi-frame network input holds every frame's block side by side, three channels per
        // frame whatever the network: the warps of frames entering together write B, G, R pixels.
        const int frames = r_.run.plan.fuseFirst ? 1 : r_.run.plan.networkFrames;
        rows = in, cols = in * (r_.run.plan.fuseFirst ? ch : 3) * frames, type = hx::HX_16SC1;
      }
      void* data = nullptr;
      const size_t bytes = static_cast<size_t>(rows) * cols * hx::HX_ELEM_SIZE(type);
      if (plev_mem_alloc(engines_.ionRecord(), static_cast<int32_t>(bytes), &data, &rec->fd) != 0) {
        steps_.fail(kSharedMemoryFailed);
        return;
      }
      rec->image = Mat(rows, cols, type, data);
      rec->memtype = engines_.ionRecord();
      buffers[q].push_back(rec.get());
      records_[q].push_back(std::move(rec));
    }
  }
}

void AIFactory::freeStageBuffers() {
  flowRows_.clear();
  for (auto& queue : records_) {
    for (auto& rec : queue) {
      plev_mem_free(rec->memtype, static_cast<int32_t>(rec->image.total() * rec->image.elemSize()),
                    rec->image.data);
    }
  }
  records_.clear();
  buffers.clear();
}

AIFactory::~AIFactory() { freeStageBuffers(); }

bool AIFactory::logValues() const { return r_.run.verbose & kVerboseValues; }

int AIFactory::run_module(void*, void* in, void* out, int module, int thread) {
  const bool timing = (r_.run.verbose & kVerboseTiming) != 0;
  const int block = module == 0 ? *static_cast<int*>(in) : static_cast<StageBuffer*>(in)->block;
  const int64_t start = timing ? getTickCount() : 0;
  auto line = [&](const char* edge) {
    const double ms = static_cast<double>(getTickCount() - start) * 1000 / getTickFrequency();
    const std::string tag = "module_" + std::to_string(module) + "_thread_" + std::to_string(thread) + edge;
    printf(0, "block %3d: %4.3f\t| %s\n", block, ms, tag.c_str());
  };
  if (timing && (r_.run.verbose & kVerboseTrace)) line("_begin");
  int status;
  if (module == 0) {
    status = task0(block, *static_cast<StageBuffer*>(out), thread);
  } else if (module == nmodules - 1) {
    status = task2(*static_cast<StageBuffer*>(in), module);
  } else {
    status = task1(*static_cast<StageBuffer*>(in), *static_cast<StageBuffer*>(out), thread);
  }
  if (timing) line("_end");
  return status;
}

void AIFactory::startFlowRelease() {
  flowRows_.clear();
  // Only the CPU merge reads the flows block by block; the other routes read them whole, or on a device.
  const bool merges =
      r_.run.plan.fuseFirst && !r_.run.plan.tiles && !r_.run.plan.wholeImage && switches_.MF_GPU != 1;
  if (!merges || static_cast<int>(r_.aligned.corspd.size()) < r_.run.count) return;
  std::vector<int> firstRows(r_.layout.blocks.block_count);
  for (int b = 0; b < r_.layout.blocks.block_count; ++b)
    firstRows[b] = firstFlowRow(r_.layout.warp_geo, r_.layout.blocks.block_rects[1][b]);
  flowRows_.start(std::span(r_.aligned.corspd).first(r_.run.count), firstRows);
}

int AIFactory::task0(int block, StageBuffer& out, int thread) {
  out.block = block;
  const int status = steps_.fuseBlock(block, out.image, thread);
  if (status == kOk) flowRows_.ended(block);
  return status;
}

int AIFactory::task1(StageBuffer& in, StageBuffer& out, int thread) {
  out.block = in.block;
  if (logValues()) printf(0, "block %3d :task1 in\n", in.block);
  const int n = r_.layout.NPADSZ_IN, o = r_.layout.NPADSZ_OUT;
  const int ch = r_.run.plan.bayerNetwork ? 1 : 3;
  const size_t elems = static_cast<size_t>(n) * n * ch;
  auto* src = reinterpret_cast<const uint16_t*>(in.image.data);
  auto* second = reinterpret_cast<uint16_t*>(out.image.data) + static_cast<size_t>(o) * o * ch;
  Status status = kOk;
  if (r_.run.plan.networkThreads == 1 && n == o) {
    // The single-thread variants' float hook works on linear values.
    std::vector<float> linear(elems), result(elems, 0.0f);
    gammaToLinear(src, linear.data(), elems);
    status = engines_.clms[thread]->runFloat(linear.data(), result.data());
    linearToGamma(result.data(), second, elems);
  } else if (r_.run.plan.networkThreads == 1) {
    // The single-thread variants have no network: the middle stage only scales the block.
    const Mat block(n, n, hx::HX_16UC3, const_cast<uint16_t*>(src));
    Mat scaled(o, o, hx::HX_16UC3, second);
    resize(block, scaled, Size(o, o), hx::INTER_CUBIC);
  } else {
    status = engines_.clms[thread]->run(src, second);
  }
  if (n == o) {
    std::memcpy(out.image.data, in.image.data, elems * sizeof(uint16_t));
  } else {
    // The fused copy takes the output's size too, so that both pictures leave at the stage's scale:
    // the last stage and the write-back read both halves with the output's row length, and a copy at
    // the input's size would come out sheared.
    const Mat block(n, n, hx::HX_MAKETYPE(hx::HX_16U, ch), in.image.data);
    Mat first(o, o, hx::HX_MAKETYPE(hx::HX_16U, ch), out.image.data);
    resize(block, first, Size(o, o), hx::INTER_CUBIC);
  }
  if (r_.run.verbose & kVerboseDumps) {
    char b[8], d[8];
    std::snprintf(b, sizeof b, "%03d", in.block);
    std::snprintf(d, sizeof d, "%02d", r_.run.plan.aibit);
    const Mat netIn(out.image, Rect(0, 0, out.image.cols, out.image.rows / 2));
    const Mat netOut(out.image, Rect(0, out.image.rows / 2, out.image.cols, out.image.rows / 2));
    const std::string inName = r_.run.plan.fuseFirst ? std::string("PLEV_netin_block_") + b + "_u" + d
                                                     : std::string("block_plev_netIn_u16_") + b;
    dump_mat(netIn, inName, ".bgr16");
    const std::string outName = std::string("PLEV_netout_block_") + b + "_u" + d;
    dump_mat(netOut, outName, ".bgr16");
    dump_mat_scaled(netOut, outName, hx::HX_8UC3, ".bgr24",
                    1.0f / static_cast<float>(1 << (r_.run.plan.aibit - 8)));
  }
  if (logValues()) printf(0, "block %3d :task1 out\n", in.block);
  return status;
}

int AIFactory::task2(StageBuffer& in, int module) {
  if (logValues()) printf(0, "block %3d :task2 in\n", in.block);
  const int n = r_.layout.blksz[module];
  int16_t* data = reinterpret_cast<int16_t*>(in.image.data);
  int rows = r_.run.plan.noNetwork ? n : 2 * n;
  int type = hx::HX_16SC3;
  if (r_.run.plan.variant == NetworkVariant::kRaw) {
    // The network output in the second half goes through the colours' tables into the first.
    auto* samples = reinterpret_cast<uint16_t*>(data);
    const uint16_t* tables[3] = {r_.tables.inverse_lut.ptr<uint16_t>(0),
                                 r_.tables.inverse_lut.ptr<uint16_t>(1),
                                 r_.tables.inverse_lut.ptr<uint16_t>(2)};
    aisrInverse(samples + static_cast<size_t>(n) * 3 * r_.layout.NPADSZ_OUT, samples, n, r_.layout.NPADSZ_OUT,
                tables);
    rows = n;
  } else if (r_.run.plan.bayerNetwork) {
    // Back from the network's RGGB phase to the sensor's, then to 14-bit values.
    const int halves = r_.run.plan.noNetwork ? 1 : 2;
    auto* samples = reinterpret_cast<uint16_t*>(data);
    for (int h = 0; h < halves; ++h) {
      convertBayerPattern(samples + static_cast<size_t>(h) * n * r_.layout.NPADSZ_OUT, n,
                          r_.layout.NPADSZ_OUT, 0, r_.run.levels.pattern);
    }
    const uint16_t* lut = r_.tables.inverse_lut.ptr<uint16_t>();
    const int rowLength = r_.layout.NPADSZ_OUT;
    forEachItem(
        Range(0, halves * n),
        [samples, rowLength, lut](int r) {
          uint16_t* p = samples + static_cast<size_t>(r) * rowLength;
          for (int i = 0; i < rowLength; ++i) p[i] = lut[p[i]];
        },
        1);
    type = hx::HX_16SC1;
  } else {
    const bool swap = r_.run.plan.fuseFirst;
    inverse(data, n, 3 * r_.layout.NPADSZ_OUT, r_.tables.plain_lut.ptr<uint16_t>(), swap);
    if (!r_.run.plan.noNetwork) {
      inverse(data + static_cast<size_t>(n) * 3 * r_.layout.NPADSZ_OUT, n, 3 * r_.layout.NPADSZ_OUT,
              r_.tables.inverse_lut.ptr<uint16_t>(), swap);
    }
  }
  if (switches_.do_lsc_pass1) shadeBlock(r_, data, rows, type, in.block);
  steps_.putBackBlock(data, in.block, module);
  if (logValues()) printf(0, "block %3d :task2 out\n", in.block);
  return steps_.status();
}

}  // namespace vorta::plev
