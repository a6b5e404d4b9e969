// Calmora Bayer run: the image is padded to at least 1024 x 1024 by mirroring its samples, flipped
// into the network's pattern, and cut into tiles of 512 x 512 cells. Each tile goes through the
// forward table, the network and the inverse table, and writes its crop window: the windows of all
// tiles cover the padded image once. The results are gathered in the work image, which holds the
// flipped input until then, so that a tile that never finishes leaves its samples as they were.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "image/mqv/parallel.h"
#include "modules/calmora/bayer_context.h"
#include "modules/calmora/cpu_share_thread.h"
#include "runtime/base/plain_gamma.h"
#include "runtime/platform/htp.h"
#include "runtime/platform/log.h"

namespace vorta {
namespace {

constexpr uint32_t kBlock = kCalmoraBayerBlock;
constexpr uint32_t kChannels = kCalmoraBayerChannels;
constexpr uint32_t kStride = kBlock - kCalmoraBayerOverlap;
constexpr uint32_t kHalfOverlap = kCalmoraBayerOverlap / 2;
constexpr long kCancel = kCalmoraCancelled;
constexpr float kOutputScale = 1.5259022e-05f;  // the float nearest 1 / 65535

enum class Flip { kCopy, kColumns, kRows, kBoth };

// Which mirror turns an image pattern into the network's; the flip is its own inverse.
Flip flipFor(CalmoraPattern image, CalmoraPattern net) {
  using P = CalmoraPattern;
  struct Row {
    P net, image;
    Flip flip;
  };
  constexpr Row kFlips[] = {
      {P::kRggb, P::kBggr, Flip::kBoth},         {P::kRggb, P::kGrbg, Flip::kColumns},
      {P::kRggb, P::kGbrg, Flip::kRows},         {P::kGrbg, P::kBggr, Flip::kRows},
      {P::kGrbg, P::kRggb, Flip::kColumns},      {P::kGrbg, P::kGbrg, Flip::kBoth},
      {P::kQuadRggb, P::kQuadBggr, Flip::kBoth}, {P::kQuadRggb, P::kQuadGrbg, Flip::kColumns},
      {P::kQuadRggb, P::kQuadGbrg, Flip::kRows},
  };
  for (const Row& r : kFlips)
    if (r.net == net && r.image == image) return r.flip;
  return Flip::kCopy;
}

// Rows in stripes: the whole image moves four times a run, on the denoise thread's critical path.
void flipInto(const uint16_t* src, uint16_t* dst, size_t rows, size_t columns, Flip flip) {
  const bool mirrorRows = flip == Flip::kRows || flip == Flip::kBoth;
  const bool mirrorColumns = flip == Flip::kColumns || flip == Flip::kBoth;
  mqv::parallel_for(mqv::Range(0, static_cast<int>(rows)), [=](const mqv::Range& range) {
    for (size_t r = static_cast<size_t>(range.start); r < static_cast<size_t>(range.end); ++r) {
      const uint16_t* s = src + (mirrorRows ? rows - 1 - r : r) * columns;
      uint16_t* d = dst + r * columns;
      if (mirrorColumns)
        std::reverse_copy(s, s + columns, d);
      else
        std::memcpy(d, s, columns * sizeof(uint16_t));
    }
  });
}

// Reflects k into 0 .. n - 1 with the edge sample repeated (n, n + 1 .. read n - 1, n - 2 ..), and
// again past 2 n for images smaller than half the padded size.
uint32_t reflect(uint32_t k, uint32_t n) {
  const uint32_t m = k % (2 * n);
  return m < n ? m : 2 * n - 1 - m;
}

struct Tables {
  uint32_t maxIn = 0;
  std::vector<float> forwardF[kChannels];
  std::vector<uint16_t> forward[kChannels];
  std::vector<uint16_t> inverse[kChannels];
};

// Channel ch's forward curve over the input codes and its inverse over the 16-bit outputs.
void buildCurves(Tables& t, int ch, double gain, double maxIn, double maxOut) {
  float* forwardF = t.forwardF[ch].data();
  uint16_t* forward = t.forward[ch].data();
  uint16_t* inverse = t.inverse[ch].data();
  for (uint32_t v = 0; v <= t.maxIn; ++v) {
    const double level = std::min(gain * v, maxIn) / maxIn;
    forwardF[v] = static_cast<float>(std::pow(level, PlainGamma::kInvPow));
    forward[v] = static_cast<uint16_t>(forwardF[v] * 65535.0f);
  }
  // A gain below 1 takes the inverse beyond the output range, as far as the network's output leads it;
  // values past 16 bits are held at 65535 rather than wrapped.
  for (uint32_t k = 0; k < 65536; ++k)
    inverse[k] =
        static_cast<uint16_t>(std::min(maxOut * std::pow(k / 65535.0, PlainGamma::kPow) / gain, 65535.0));
}

void buildTables(const CalmoraBayerContext& c, CalmoraPattern netPattern, Tables& t) {
  const float gains[kChannels] = {c.gainR, c.gainG, c.gainG, c.gainB};
  const float grbg[kChannels] = {c.gainG, c.gainR, c.gainB, c.gainG};
  const float* g = netPattern == CalmoraPattern::kGrbg ? grbg : gains;
  t.maxIn = (1u << c.bitDepthIn) - 1;
  const double maxIn = t.maxIn, maxOut = static_cast<double>((1u << c.bitDepthOut) - 1);
  for (uint32_t ch = 0; ch < kChannels; ++ch) {
    t.forwardF[ch].resize(size_t{t.maxIn} + 1);
    t.forward[ch].resize(size_t{t.maxIn} + 1);
    t.inverse[ch].resize(65536);
  }
  // The channels' curves side by side: some 400 000 powers, before the first tile can start.
  mqv::parallel_for(mqv::Range(0, static_cast<int>(kChannels)), [&](const mqv::Range& range) {
    for (int ch = range.start; ch < range.end; ++ch)
      buildCurves(t, ch, static_cast<double>(g[ch]), maxIn, maxOut);
  });
}

// Sample addresses of a tile's cells: 2 x 2 cells, or quad cells that step 1 then 3 pixels.
struct CellLayout {
  bool quad;
  size_t stride;  // padded columns
  size_t offset[kChannels];
  size_t pixel(uint32_t cell) const { return quad ? (cell >> 1) * 4 + (cell & 1) : 2 * size_t{cell}; }
  size_t at(uint32_t cellRow, uint32_t cellColumn) const {
    return pixel(cellRow) * stride + pixel(cellColumn);
  }
};

CellLayout layoutOf(const CalmoraTilePlan& plan) {
  const bool quad = plan.netPattern == CalmoraPattern::kQuadRggb;
  const size_t p = plan.paddedColumns, step = quad ? 2 : 1;
  return {quad, p, {0, step, step * p, step * p + step}};
}

// The part of a tile that it writes, in cells of the tile.
struct Span {
  uint32_t begin, end;
};

Span cropSpan(uint32_t origin, uint32_t tiles, uint32_t paddedHalf) {
  const bool last = origin + kBlock == paddedHalf;
  uint32_t begin = kHalfOverlap;
  if (origin == 0)
    begin = 0;
  else if (last && tiles >= 2)
    begin = (tiles - 1) * kStride + kBlock - paddedHalf + kHalfOverlap;
  return {begin, last ? kBlock : kBlock - kHalfOverlap};
}

struct Run {
  CalmoraBayerContext* context;
  const Tables* tables;
  CellLayout layout;
  const uint16_t* input;  // the flipped padded image
  uint16_t* work;         // the results, in the network's pattern
  BRHDR_ProgressCallback callback;
  void* user;
};

// One worker's share: HTP tiles first .. end - 1, or the CPU tiles.
struct Share {
  Run* run;
  uint32_t k;
  uint32_t first, end;
  int32_t status;
  bool cancelled;
};

bool cancelled(const Run& run) {
  if (run.callback == nullptr || run.callback(0, 0, run.user) != kCancel) return false;
  __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, "ZCM POINT MERR_USER_CANCEL==True\n");
  return true;
}

// Writes a tile's crop window from its results, which `value(i, j, ch)` gives in 0 .. 1. Tables,
// grain and layout are read through locals: every 16-bit store could alias them otherwise.
template <class Value>
void writeWindow(const Run& run, uint32_t t, Value value) {
  const CalmoraBayerContext& c = *run.context;
  const CalmoraTilePlan& plan = c.plan;
  const uint16_t* inverse[kChannels];
  for (uint32_t ch = 0; ch < kChannels; ++ch) inverse[ch] = run.tables->inverse[ch].data();
  const CellLayout layout = run.layout;
  uint16_t* const work = run.work;
  const float* const noise = c.noise.data();
  const uint32_t ro = plan.rowOrigin[t], co = plan.columnOrigin[t];
  const Span rows = cropSpan(ro, plan.tileRows, plan.paddedRows / 2);
  const Span columns = cropSpan(co, plan.tileColumns, plan.paddedColumns / 2);
  for (uint32_t i = rows.begin; i < rows.end; ++i) {
    const float* grain = noise + size_t{i} * kBlock;
    for (uint32_t j = columns.begin; j < columns.end; ++j) {
      uint16_t* cell = work + layout.at(ro + i, co + j);
      for (uint32_t ch = 0; ch < kChannels; ++ch) {
        const float x = std::clamp(value(i, j, ch) + grain[j], 0.0f, 1.0f);
        cell[layout.offset[ch]] = inverse[ch][static_cast<uint32_t>(x * 65535.0f)];
      }
    }
  }
}

// Tile t's cells as codes for the forward curves: store(i, j, ch, code) for every cell of the block,
// each code clamped to the input's largest.
template <class Store>
void readTile(const Run& run, uint32_t t, Store store) {
  const CalmoraTilePlan& plan = run.context->plan;
  const CellLayout layout = run.layout;
  const uint16_t* const input = run.input;
  const uint32_t maxIn = run.tables->maxIn;
  const uint32_t ro = plan.rowOrigin[t], co = plan.columnOrigin[t];
  for (uint32_t i = 0; i < kBlock; ++i)
    for (uint32_t j = 0; j < kBlock; ++j) {
      const uint16_t* cell = input + layout.at(ro + i, co + j);
      for (uint32_t ch = 0; ch < kChannels; ++ch)
        store(i, j, ch, std::min<uint32_t>(cell[layout.offset[ch]], maxIn));
    }
}

// The share's tiles in turn, each read through `load`, run by `infer` (its status, logged by it) and
// written back through `store`; a cancel or a failure ends the share.
template <class Load, class Infer, class Store>
void runTiles(Share& share, Load load, Infer infer, Store store) {
  const Run& run = *share.run;
  for (uint32_t t = share.first; t < share.end; ++t) {
    if (cancelled(run)) {
      share.cancelled = true;
      return;
    }
    readTile(run, t, load);
    if (const int32_t status = infer(t); status != 0) {
      share.status = status;
      return;
    }
    writeWindow(run, t, store);
  }
}

void htpShare(void* argument) {
  Share& share = *static_cast<Share*>(argument);
  const Run& run = *share.run;
  CalmoraBayerContext& c = *run.context;
  const Tables& tables = *run.tables;
  constexpr size_t kSlice = size_t{kBlock} * kBlock * kChannels;
  uint16_t* in = c.htpIn.data() + kSlice * share.k;
  uint16_t* out = c.htpOut.data() + kSlice * share.k;
  HtpTensor input = {kBlock, kBlock, kChannels, 2, kSlice * 2, in, 0};
  HtpTensor output = {kBlock, kBlock, kChannels, 2, kSlice * 2, out, 0};
  const uint16_t* forward[kChannels];
  for (uint32_t ch = 0; ch < kChannels; ++ch) forward[ch] = tables.forward[ch].data();
  runTiles(
      share,
      [in, forward](uint32_t i, uint32_t j, uint32_t ch, uint32_t code) {
        in[(size_t{i} * kBlock + j) * kChannels + ch] = forward[ch][code];
      },
      [&](uint32_t t) {
        // Without a started network (mode 1 after a refused or failed start) the wrapper is not called.
        const uint32_t status =
            c.htp == nullptr ? uint32_t{kCalmoraRefused}
                             : Zel_HTP_Process_WithDsp(c.htp, &input, 1, &output, 1, share.k, c.nContexts);
        if (status != 0)
          __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag,
                              "Zel_HTP_Process_WithDsp [%d] fail =  %d!\n", static_cast<int>(t + 1),
                              static_cast<int>(status));
        return calmoraStatusOfHtp(status);
      },
      [out](uint32_t i, uint32_t j, uint32_t ch) {
        return static_cast<float>(out[(size_t{i} * kBlock + j) * kChannels + ch]) * kOutputScale;
      });
}

void cpuShare(Share& share) {
  CalmoraBayerContext& c = *share.run->context;
  const Tables& tables = *share.run->tables;
  constexpr size_t kPlane = size_t{kBlock} * kBlock;
  float* in = c.cpuIn.data();
  const float* out = c.cpuOut.data();
  const float* forward[kChannels];
  for (uint32_t ch = 0; ch < kChannels; ++ch) forward[ch] = tables.forwardF[ch].data();
  runTiles(
      share,
      [in, forward](uint32_t i, uint32_t j, uint32_t ch, uint32_t code) {
        in[ch * kPlane + size_t{i} * kBlock + j] = forward[ch][code];
      },
      [&c](uint32_t) {
        const int32_t status = c.net->forward();
        if (status != 0)
          __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, "Run ZelOvra forward failed = %d!\n",
                              static_cast<int>(status));
        return status;
      },
      [out](uint32_t i, uint32_t j, uint32_t ch) { return out[ch * kPlane + size_t{i} * kBlock + j]; });
}

// The level models' second input for the tile at (rowOrigin, columnOrigin): each cell's level map
// entry / 100 in all four planes, over the cells inside the image's half size; the rest is 0.
void fillLevels(const CalmoraBayerContext& c, uint32_t rowOrigin, uint32_t columnOrigin) {
  constexpr size_t kPlane = size_t{kBlock} * kBlock;
  const auto reach = [](uint32_t half, uint32_t origin) {
    return half > origin ? std::min(kBlock, half - origin) : 0u;
  };
  const uint32_t rows = reach(c.rows / 2, rowOrigin), columns = reach(c.columns / 2, columnOrigin);
  float* levels = c.levels.data();
  if (rows < kBlock || columns < kBlock) std::fill_n(levels, kChannels * kPlane, 0.0f);
  const size_t stride = c.plan.paddedColumns / 2;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = c.levelMap + (rowOrigin + r) * stride + columnOrigin;
    for (uint32_t j = 0; j < columns; ++j)
      for (uint32_t ch = 0; ch < kChannels; ++ch)
        levels[ch * kPlane + size_t{r} * kBlock + j] = row[j] / 100.0f;
  }
}

// The GPU mode: the GPU stage prepares each tile in the OpenCL net's input and writes its output back,
// on the device, around the net's forward; the host pads, flips and moves the whole image once each way.
int32_t runGpuTiles(CalmoraBayerContext& c, uint16_t* work, BRHDR_ProgressCallback callback, void* user) {
  const CalmoraTilePlan& plan = c.plan;
  calmora::CalmoraOclParams& g = *c.gpu;
  const bool levels = calmoraReadsLevels(c.modelId);
  if (levels && c.levelMap == nullptr) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, "Calmora: model %u needs a level map\n",
                        c.modelId);
    return kCalmoraRefused;
  }
  const float gains[kChannels] = {c.gainR, c.gainG, c.gainG, c.gainB};
  const float grbg[kChannels] = {c.gainG, c.gainR, c.gainB, c.gainG};
  std::copy_n(plan.netPattern == CalmoraPattern::kGrbg ? grbg : gains, kChannels, g.gains);
  // The stage reads and writes the net's input and output tensors on the device.
  c.net->bind(kChannels, kChannels, kBlock, kBlock, 0, nullptr, nullptr);
  if (levels) c.net->bindLevels(kChannels, kBlock, kBlock, c.levels.data());
  const Flip flip = flipFor(c.pattern, plan.netPattern);
  const size_t samples = size_t{plan.paddedRows} * plan.paddedColumns;
  // With SVM images the host flips straight into the mapped input image and out of the output image.
  std::vector<uint16_t> staged;
  std::vector<float> ramp(kCalmoraBayerOverlap, 0.0f);
  try {
    if (g.svmInput == nullptr) staged.resize(samples);
  } catch (const std::bad_alloc&) {
    return kCalmoraNoMemory;
  }
  std::fill_n(ramp.begin(), kHalfOverlap, 1.0f);
  if (g.svmInput != nullptr) {
    if (const int32_t status = calmora::CalmoraOCL_Map(&g, g.svmInput); status != 0) return status;
    auto* input = static_cast<uint16_t*>(g.svmInput);
    std::fill_n(input, samples, uint16_t{0});
    flipInto(work, input, plan.paddedRows, plan.paddedColumns, flip);
  } else {
    flipInto(work, staged.data(), plan.paddedRows, plan.paddedColumns, flip);
  }
  if (const int32_t status = calmora::CalmoraOCL_Upload(&g, staged.data()); status != 0) return status;
  for (uint32_t t = 0; t < plan.tiles(); ++t) {
    if (callback != nullptr && callback(0, 0, user) == kCancel) {
      calmora::CalmoraOCL_Finish(&g);
      __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, "ZCM POINT MERR_USER_CANCEL==True\n");
      return kCalmoraCancelled;
    }
    const Span rows = cropSpan(plan.rowOrigin[t], plan.tileRows, plan.paddedRows / 2);
    const Span columns = cropSpan(plan.columnOrigin[t], plan.tileColumns, plan.paddedColumns / 2);
    g.tile = static_cast<int32_t>(t);
    g.rowOrigin = static_cast<int32_t>(plan.rowOrigin[t]),
    g.columnOrigin = static_cast<int32_t>(plan.columnOrigin[t]);
    g.cropTop = static_cast<int32_t>(rows.begin), g.cropBottom = static_cast<int32_t>(rows.end);
    g.cropLeft = static_cast<int32_t>(columns.begin), g.cropRight = static_cast<int32_t>(columns.end);
    if (const int32_t status = calmora::Ocl_Pre(&g, ramp.data(), ramp.data()); status != 0) {
      __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, "Ocl_Pre failed = %d!\n", status);
      return status;
    }
    if (levels) fillLevels(c, plan.rowOrigin[t], plan.columnOrigin[t]);
    if (const int32_t status = c.net->forward(); status != 0) {
      __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, "Run ZelOvra forward failed = %d!\n",
                          static_cast<int>(status));
      return status;
    }
    if (const int32_t status = calmora::Ocl_Pro(&g); status != 0) {
      __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, "Ocl_Pro failed = %d!\n", status);
      return status;
    }
  }
  if (const int32_t status = calmora::CalmoraOCL_Download(&g, staged.data()); status != 0) return status;
  if (g.svmOutput == nullptr) {
    flipInto(staged.data(), work, plan.paddedRows, plan.paddedColumns, flip);
    return 0;
  }
  flipInto(static_cast<const uint16_t*>(g.svmOutput), work, plan.paddedRows, plan.paddedColumns, flip);
  return calmora::CalmoraOCL_Unmap(&g, g.svmOutput);
}

// The HTP tasks on the context's pool, each with its range of the HTP tiles, and in mode 1 the CPU
// share on a thread of its own beside them, joined after the tasks. The last failure in record order,
// then the CPU share's; a CPU share whose thread cannot start runs no tile and answers 4.
int32_t runShares(Run& run) {
  CalmoraBayerContext& c = *run.context;
  const CalmoraTilePlan& plan = c.plan;
  std::vector<Share> shares(c.nContexts);
  for (uint32_t k = 0; k < c.nContexts; ++k)
    shares[k] = {&run, k, plan.htpTiles * k / c.nContexts, plan.htpTiles * (k + 1) / c.nContexts, 0, false};
  Share cpu = {&run, 0, plan.htpTiles, plan.tiles(), 0, false};
  JoiningThread cpuThread;
  if (plan.cpuTiles > 0) {
    c.net->bind(kChannels, kChannels, kBlock, kBlock, 0, c.cpuIn.data(), c.cpuOut.data());
    if (!startCpuShare(cpuThread, kCalmoraBayerTag, [&cpu] { cpuShare(cpu); })) return kCalmoraNoMemory;
  }
  std::vector<int32_t> ids(c.nContexts);
  for (uint32_t k = 0; k < c.nContexts; ++k) {
    ids[k] = mqv::mcvAddTask(c.pool.get(), htpShare, &shares[k]);
    if (ids[k] < 0) htpShare(&shares[k]);
  }
  for (uint32_t k = 0; k < c.nContexts; ++k)
    if (ids[k] >= 0) mqv::mcvWaitTask(c.pool.get(), static_cast<uint32_t>(ids[k]));
  cpuThread.join();

  int32_t status = 0;
  bool stopped = cpu.cancelled;
  for (const Share& s : shares) {
    if (s.status != 0) status = s.status;
    stopped = stopped || s.cancelled;
  }
  if (status == 0) status = cpu.status;
  // A cancel answers 6, not the tasks' 0: tiles it left unwritten must not pass for a result.
  if (status == 0 && stopped) status = kCalmoraCancelled;
  return status;
}

int32_t runTiles(CalmoraBayerContext& c, uint16_t* image, BRHDR_ProgressCallback callback, void* user) {
  const CalmoraTilePlan& plan = c.plan;
  const size_t samples = size_t{plan.paddedRows} * plan.paddedColumns;
  const bool padded = c.rows < plan.paddedRows || c.columns < plan.paddedColumns;
  std::vector<uint16_t> paddedImage;
  Tables tables;
  try {
    if (padded) paddedImage.resize(samples);
    if (c.mode != CalmoraMode::kGpu) buildTables(c, plan.netPattern, tables);
  } catch (const std::bad_alloc&) {
    return kCalmoraNoMemory;
  }
  uint16_t* work = padded ? paddedImage.data() : image;
  if (padded) calmoraBayerPad(image, c.rows, c.columns, work, plan.paddedRows, plan.paddedColumns);
  if (c.mode == CalmoraMode::kGpu) {
    const int32_t status = runGpuTiles(c, work, callback, user);
    if (status == 0 && padded)
      for (uint32_t r = 0; r < c.rows; ++r)
        std::memcpy(image + size_t{r} * c.columns, work + size_t{r} * plan.paddedColumns,
                    c.columns * sizeof(uint16_t));
    return status;
  }
  const Flip flip = flipFor(c.pattern, plan.netPattern);
  const size_t rowBytes = plan.paddedColumns * sizeof(uint16_t);
  // Without a flip the work image already holds the input, and the results need no turning back.
  const auto turn = [&] {
    flipInto(work, c.flipped.data(), plan.paddedRows, plan.paddedColumns, flip);
    mqv::copy_rows(c.flipped.data(), rowBytes, work, rowBytes, static_cast<int>(plan.paddedRows), rowBytes);
  };
  if (flip == Flip::kCopy)
    mqv::copy_rows(work, rowBytes, c.flipped.data(), rowBytes, static_cast<int>(plan.paddedRows), rowBytes);
  else
    turn();

  Run run = {&c, &tables, layoutOf(plan), c.flipped.data(), work, callback, user};
  const int32_t status = runShares(run);

  if (flip != Flip::kCopy) turn();
  if (padded)
    for (uint32_t r = 0; r < c.rows; ++r)
      std::memcpy(image + size_t{r} * c.columns, work + size_t{r} * plan.paddedColumns,
                  c.columns * sizeof(uint16_t));
  if (callback != nullptr && callback(0, 0, user) == kCancel)
    __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, "ZCM POINT MERR_USER_CANCEL==True\n");
  return status;
}

// Takes the run's parameters; a new size or pattern gets a new tile plan.
int32_t prepare(CalmoraBayerContext* c, const ZCMParam* p, const void* image) {
  const bool ready = c != nullptr && c->planned &&
                     (c->mode == CalmoraMode::kGpu          ? c->gpu != nullptr
                      : c->mode == CalmoraMode::kHtpWithCpu ? c->net != nullptr
                                                            : c->htp != nullptr);
  if (p == nullptr || image == nullptr || !ready) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraBayerTag, "Calmora: the handle is not ready\n");
    return kCalmoraRefused;
  }
  if (!calmoraBayerParamsValid(*p)) return kCalmoraRefused;
  calmoraBayerTakeParams(*c, *p);
  if (c->rows != c->plan.rows || c->columns != c->plan.columns ||
      calmoraNetPattern(c->modelId, c->pattern) != c->plan.netPattern) {
    c->planned = false;
    if (const int32_t status = calmoraBayerPlan(*c); status != 0) return status;
    // The GPU stage's buffers have the plan's size.
    if (c->mode == CalmoraMode::kGpu)
      if (const int32_t status = calmoraBayerSetUpGpu(*c); status != 0) return status;
    c->planned = true;
  }
  return 0;
}

// Moves each cell position by the mean of its negative samples (4 x their sum over all samples),
// then clamps at 0.
void liftBlackLevel(const int16_t* src, uint16_t* dst, uint32_t rows, uint32_t columns) {
  double sum[4] = {};
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < columns; ++x)
      sum[(r & 1) * 2 + (x & 1)] += std::min<int16_t>(src[size_t{r} * columns + x], 0);
  double m[4];
  for (int i = 0; i < 4; ++i) m[i] = 4 * sum[i] / rows / columns;
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t x = 0; x < columns; ++x) {
      const size_t i = size_t{r} * columns + x;
      dst[i] = static_cast<uint16_t>(std::max(0.0, src[i] + m[(r & 1) * 2 + (x & 1)]));
    }
}

}  // namespace

void calmoraBayerPad(const uint16_t* image, uint32_t rows, uint32_t columns, uint16_t* work,
                     uint32_t paddedRows, uint32_t paddedColumns) {
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* s = image + size_t{r} * columns;
    uint16_t* d = work + size_t{r} * paddedColumns;
    std::memcpy(d, s, columns * sizeof(uint16_t));
    for (uint32_t x = columns; x < paddedColumns; ++x) d[x] = s[reflect(x, columns)];
  }
  for (uint32_t r = rows; r < paddedRows; ++r)
    std::memcpy(work + size_t{r} * paddedColumns, work + size_t{reflect(r, rows)} * paddedColumns,
                paddedColumns * sizeof(uint16_t));
}

extern "C" {

int32_t Calmora(void* handle, const ZCMParam* p, uint16_t* image, BRHDR_ProgressCallback callback,
                void* user) {
  auto* c = static_cast<CalmoraBayerContext*>(handle);
  if (const int32_t status = prepare(c, p, image); status != 0) return status;
  return runTiles(*c, image, callback, user);
}

int32_t Calmora_WithBlackLevel(void* handle, const ZCMParam* p, int16_t* image,
                               BRHDR_ProgressCallback callback, void* user) {
  auto* c = static_cast<CalmoraBayerContext*>(handle);
  if (const int32_t status = prepare(c, p, image); status != 0) return status;
  std::vector<uint16_t> lifted;
  try {
    lifted.resize(size_t{c->rows} * c->columns);
  } catch (const std::bad_alloc&) {
    return kCalmoraNoMemory;
  }
  liftBlackLevel(image, lifted.data(), c->rows, c->columns);
  const int32_t status = runTiles(*c, lifted.data(), callback, user);
  std::memcpy(image, lifted.data(), lifted.size() * sizeof(uint16_t));
  return status;
}

}  // extern "C"

}  // namespace vorta
