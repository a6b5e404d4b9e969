// Calmora RGB tiled run: 512 x 512 tiles stepped by 480, each through the forward table, the HTP
// network and the inverse table, blended over the overlaps with linear ramps.
//
// Neighbouring tiles share their blend zones, and the blend truncates, so the order of the two
// contributions matters: the tiles run in four phases by the parity of their row and column, and
// tiles of one phase never overlap. Every sample then sees its tiles in one fixed order.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "modules/calmora/bayer_context.h"
#include "modules/calmora/cpu_share_thread.h"
#include "modules/calmora/rgb_context.h"
#include "runtime/base/plain_gamma.h"
#include "runtime/platform/log.h"

namespace vorta {
namespace {

constexpr uint32_t kTile = 512;
constexpr uint32_t kStride = kTile - kCalmoraRgbOverlap;
constexpr uint32_t kPhases = 4;
// Partial tiles: the constant of the unused part, and how far the edges are continued.
constexpr uint16_t kPadValue = 32767;
constexpr uint32_t kEdgeFill = 64;
constexpr long kCancel = kCalmoraCancelled;
constexpr uint32_t kCpuShareDivisor = 6;

// Network channel c reads image sample kChannelOrder[format][c].
constexpr uint32_t kChannelOrder[3][3] = {{2, 1, 0}, {2, 0, 1}, {0, 1, 2}};

struct TilePlan {
  uint32_t tilesY = 0, tilesX = 0;
  std::vector<uint32_t> y0, x0;    // per tile
  float ramp[kCalmoraRgbOverlap];  // falls from 1 to 0
};

struct Tables {
  uint32_t maxIn = 0;
  std::vector<float> forwardF;    // 2^bi entries, for the CPU network
  std::vector<uint16_t> forward;  // 2^bi entries, for the HTP
  std::vector<uint16_t> inverse;  // 65536 entries
};

struct Run {
  CalmoraRgbContext* context;
  const uint16_t* image;
  uint16_t* accumulation;
  const TilePlan* plan;
  const Tables* tables;
  const uint32_t* order;
  std::vector<uint8_t>* done;  // per tile, written by the tile's own task
};

struct TileTask {
  Run* run;
  uint32_t k;
  uint32_t first, end;
  uint32_t phase;
  int32_t status;
  bool cancelled;
};

uint32_t tileCount(uint32_t size) {
  return std::max<uint32_t>(1, (size + kTile - 2 * kCalmoraRgbOverlap - 1) / kStride);
}

void planTiles(uint32_t rows, uint32_t columns, TilePlan& plan) {
  plan.tilesY = tileCount(rows);
  plan.tilesX = tileCount(columns);
  for (uint32_t i = 0; i < plan.tilesY; ++i)
    for (uint32_t j = 0; j < plan.tilesX; ++j) {
      plan.y0.push_back(i * kStride);
      plan.x0.push_back(j * kStride);
    }
  for (uint32_t k = 0; k < kCalmoraRgbOverlap; ++k)
    plan.ramp[k] =
        static_cast<float>(kCalmoraRgbOverlap - 1 - k) / static_cast<float>(kCalmoraRgbOverlap - 1);
}

void buildTables(uint32_t bitDepthIn, uint32_t bitDepthOut, Tables& t) {
  t.maxIn = (1u << bitDepthIn) - 1;
  const float maxIn = static_cast<float>(t.maxIn);
  const float maxOut = static_cast<float>((1u << bitDepthOut) - 1);
  t.forwardF.resize(size_t{t.maxIn} + 1);
  t.forward.resize(size_t{t.maxIn} + 1);
  for (uint32_t i = 0; i <= t.maxIn; ++i) {
    t.forwardF[i] = std::pow(static_cast<float>(i) / maxIn, PlainGamma::kInvPowF);
    t.forward[i] = static_cast<uint16_t>(t.forwardF[i] * 65535.0f);
  }
  t.inverse.resize(65536);
  for (uint32_t j = 0; j < 65536; ++j)
    t.inverse[j] =
        static_cast<uint16_t>(maxOut * std::pow(static_cast<float>(j) / 65535.0f, PlainGamma::kPowF));
}

void fillInput(const Run& run, uint32_t y0, uint32_t x0, uint32_t rows, uint32_t cols, uint16_t* in) {
  const CalmoraRgbContext& c = *run.context;
  const Tables& t = *run.tables;
  if (rows < kTile || cols < kTile) std::fill(in, in + size_t{kTile} * kTile * 3, kPadValue);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* src = run.image + (size_t{y0 + r} * c.width + x0) * 3;
    uint16_t* dst = in + size_t{r} * kTile * 3;
    for (uint32_t x = 0; x < cols; ++x)
      for (uint32_t ch = 0; ch < 3; ++ch)
        dst[x * 3 + ch] = t.forward[std::min<uint32_t>(src[x * 3 + run.order[ch]], t.maxIn)];
  }
  const uint32_t m = std::min({rows, cols, kEdgeFill});
  const uint32_t filledCols = std::min(cols + m, kTile);
  for (uint32_t r = 0; r < rows; ++r) {
    uint16_t* dst = in + size_t{r} * kTile * 3;
    std::memcpy(dst + cols * 3, dst, (filledCols - cols) * 3 * sizeof(uint16_t));
  }
  for (uint32_t r = rows; r < std::min(rows + m, kTile); ++r)
    std::memcpy(in + size_t{r} * kTile * 3, in + size_t{2 * rows - 1 - r} * kTile * 3,
                filledCols * 3 * sizeof(uint16_t));
}

// Blends tile results into the accumulation buffer; `value(r, x, ch)` gives them in 0 .. 1.
template <class Value>
void writeBack(const Run& run, uint32_t y0, uint32_t x0, uint32_t rows, uint32_t cols, Value value) {
  const CalmoraRgbContext& c = *run.context;
  const float* ramp = run.plan->ramp;
  const uint16_t* inverse = run.tables->inverse.data();
  const uint32_t top = y0 == 0 ? 0 : kCalmoraRgbOverlap;
  const uint32_t bottom = y0 + kTile < c.height ? kCalmoraRgbOverlap : 0;
  const uint32_t left = x0 == 0 ? 0 : kCalmoraRgbOverlap;
  const uint32_t right = x0 + kTile < c.width ? kCalmoraRgbOverlap : 0;
  auto weight = [&](uint32_t i, uint32_t lead, uint32_t trail, uint32_t size) {
    if (i < lead) return 1.0f - ramp[i];
    if (i >= size - trail) return ramp[i - (size - trail)];
    return 1.0f;
  };
  for (uint32_t r = 0; r < rows; ++r) {
    uint16_t* dst = run.accumulation + (size_t{y0 + r} * c.width + x0) * 3;
    const float wy = weight(r, top, bottom, rows);
    const bool rowInside = r >= top && r < rows - bottom;
    for (uint32_t x = 0; x < cols; ++x) {
      const bool inside = rowInside && x >= left && x < cols - right;
      const float w = inside ? 1.0f : wy * weight(x, left, right, cols);
      for (uint32_t ch = 0; ch < 3; ++ch) {
        const float v = std::clamp(value(r, x, ch), 0.0f, 1.0f);
        const uint16_t level = inverse[static_cast<uint32_t>(v * 65535.0f)];
        uint16_t& a = dst[x * 3 + run.order[ch]];
        a = inside ? level : static_cast<uint16_t>(w * static_cast<float>(level) + static_cast<float>(a));
      }
    }
  }
}

bool cancelled(const CalmoraRgbContext& c) {
  if (c.progress == nullptr || c.progress(0, 0, c.user) != kCancel) return false;
  __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "ZCM POINT MERR_USER_CANCEL==True\n");
  return true;
}

// The CPU network's planes of one tile: a partial tile's planes are 0 past its own rows and columns.
void fillPlanes(const Run& run, uint32_t y0, uint32_t x0, uint32_t rows, uint32_t cols, float* planes) {
  const CalmoraRgbContext& c = *run.context;
  const Tables& t = *run.tables;
  constexpr size_t kPlane = size_t{kTile} * kTile;
  if (rows < kTile || cols < kTile) std::fill_n(planes, 3 * kPlane, 0.0f);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* src = run.image + (size_t{y0 + r} * c.width + x0) * 3;
    for (uint32_t x = 0; x < cols; ++x)
      for (uint32_t ch = 0; ch < 3; ++ch)
        planes[ch * kPlane + size_t{r} * kTile + x] =
            t.forwardF[std::min<uint32_t>(src[x * 3 + run.order[ch]], t.maxIn)];
  }
}

// Runs tile(t, y0, x0, rows, cols) on the task's tiles of its phase, each window cut to the image, and
// marks each tile done; stops at a cancel or at the first tile whose status is not 0, which the task
// keeps.
template <class Tile>
void runPhase(TileTask& task, const Tile& tile) {
  Run& run = *task.run;
  CalmoraRgbContext& c = *run.context;
  const TilePlan& plan = *run.plan;
  for (uint32_t t = task.first; t < task.end; ++t) {
    if (task.status != 0 || task.cancelled) return;
    const uint32_t i = t / plan.tilesX, j = t % plan.tilesX;
    if ((i % 2) * 2 + j % 2 != task.phase) continue;
    if (cancelled(c)) {
      task.cancelled = true;
      return;
    }
    const uint32_t y0 = plan.y0[t], x0 = plan.x0[t];
    const uint32_t rows = std::min(kTile, c.height - y0), cols = std::min(kTile, c.width - x0);
    if (const int32_t status = tile(t, y0, x0, rows, cols); status != 0) {
      task.status = status;
      return;
    }
    (*run.done)[t] = 1;
  }
}

void tileTask(void* argument) {
  auto& task = *static_cast<TileTask*>(argument);
  Run& run = *task.run;
  CalmoraRgbContext& c = *run.context;
  const size_t slot = size_t{kTile} * kTile * 3;
  uint16_t* in = c.htpIn.data() + slot * task.k;
  uint16_t* out = c.htpOut.data() + slot * task.k;
  HtpTensor input = {kTile, kTile, 3, 2, slot * 2, in, 0};
  HtpTensor output = {kTile, kTile, 3, 2, slot * 2, out, 0};
  runPhase(task, [&](uint32_t t, uint32_t y0, uint32_t x0, uint32_t rows, uint32_t cols) {
    fillInput(run, y0, x0, rows, cols, in);
    const uint32_t status = Zel_HTP_Process_WithDsp(c.htp, &input, 1, &output, 1, task.k, kCalmoraRgbTasks);
    if (status != 0) {
      __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Zel_HTP_Process_WithDsp [%d] fail =  %d!\n",
                          static_cast<int>(t + 1), static_cast<int>(status));
      return calmoraStatusOfHtp(status);
    }
    writeBack(run, y0, x0, rows, cols, [&](uint32_t r, uint32_t x, uint32_t ch) {
      return static_cast<float>(out[(size_t{r} * kTile + x) * 3 + ch]) * kCalmoraInverseQuant;
    });
    return int32_t{0};
  });
}

// The CPU share's tiles of the current phase, through the context's smoothing network.
void cpuTask(TileTask& task) {
  Run& run = *task.run;
  CalmoraRgbContext& c = *run.context;
  constexpr size_t kPlane = size_t{kTile} * kTile;
  runPhase(task, [&](uint32_t, uint32_t y0, uint32_t x0, uint32_t rows, uint32_t cols) {
    fillPlanes(run, y0, x0, rows, cols, c.netIn.data());
    if (const int32_t status = c.net->forward(); status != 0) {
      __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Run ZelOvra forward failed = %d!\n",
                          static_cast<int>(status));
      return status;
    }
    const float* out = c.netOut.data();
    writeBack(run, y0, x0, rows, cols,
              [&](uint32_t r, uint32_t x, uint32_t ch) { return out[ch * kPlane + size_t{r} * kTile + x]; });
    return int32_t{0};
  });
}

}  // namespace

CalmoraRgbSplit calmoraRgbSplit(uint32_t height, uint32_t width, bool cpuShare) {
  CalmoraRgbSplit s{};
  s.tilesY = tileCount(height);
  s.tilesX = tileCount(width);
  const uint32_t total = s.tiles();
  s.cpuTiles = cpuShare ? std::min(total / kCpuShareDivisor + 1, total) : 0;
  s.htpTiles = total - s.cpuTiles;
  for (uint32_t k = 0; k < kCalmoraRgbTasks; ++k)
    s.first[k] = s.htpTiles * k / kCalmoraRgbTasks, s.end[k] = s.htpTiles * (k + 1) / kCalmoraRgbTasks;
  return s;
}

extern "C" int32_t Calmora_RGB(void* handle, const ZCMParam_RGB* p, uint16_t* image) {
  auto* c = static_cast<CalmoraRgbContext*>(handle);
  if (c == nullptr || !c->ready || c->nContexts != static_cast<int32_t>(kCalmoraRgbTasks) || p == nullptr ||
      image == nullptr)
    return kCalmoraRefused;
  if (p->iRawformat > 2 || p->iBitDepthIn < 1 || p->iBitDepthIn > 16 || p->iBitDepthOut < 1 ||
      p->iBitDepthOut > 16 || c->width == 0 || c->height == 0) {
    __android_log_print(ANDROID_LOG_INFO, kCalmoraRgbTag, "Calmora_RGB: bad format %u or depths %u, %u\n",
                        p->iRawformat, p->iBitDepthIn, p->iBitDepthOut);
    return kCalmoraRefused;
  }
  c->rawFormat = p->iRawformat;
  c->bitDepthIn = p->iBitDepthIn;
  c->bitDepthOut = p->iBitDepthOut;

  TilePlan plan;
  Tables tables;
  // The image-sized buffers come from the caller's memory manager (the heap when it has none).
  const size_t pixels = size_t{c->width} * c->height;
  ManagedArray<uint16_t> accumulation;
  if (!accumulation.allocate(p->hMemMgr, pixels * 3)) return kCalmoraNoMemory;
  std::memset(accumulation.data(), 0, pixels * 3 * sizeof(uint16_t));
  std::vector<uint8_t> done;
  try {
    planTiles(c->height, c->width, plan);
    done.assign(plan.y0.size(), 0);
    buildTables(c->bitDepthIn, c->bitDepthOut, tables);
  } catch (const std::bad_alloc&) {
    return kCalmoraNoMemory;
  }
  const CalmoraRgbSplit split = calmoraRgbSplit(c->height, c->width, c->net != nullptr);
  const uint32_t total = split.tiles(), htpTiles = split.htpTiles;
  Run run = {c, image, accumulation.data(), &plan, &tables, kChannelOrder[c->rawFormat], &done};
  TileTask tasks[kCalmoraRgbTasks];
  for (uint32_t k = 0; k < kCalmoraRgbTasks; ++k)
    tasks[k] = {&run, k, split.first[k], split.end[k], 0, 0, false};
  TileTask cpu = {&run, 0, htpTiles, total, 0, 0, false};
  if (c->net)
    c->net->bind(kCalmoraRgbChannels, kCalmoraRgbChannels, kTile, kTile, static_cast<uint32_t>(c->netLayout),
                 c->netIn.data(), c->netOut.data());
  int32_t status = 0;
  for (uint32_t phase = 0; phase < kPhases; ++phase) {
    cpu.phase = phase;
    // The CPU share's thread runs beside the phase's tasks and is joined after them. One that cannot
    // start ends the run before them: its tiles and theirs keep their input.
    JoiningThread cpuThread;
    if (htpTiles < total && !startCpuShare(cpuThread, kCalmoraRgbTag, [&cpu] { cpuTask(cpu); })) {
      status = kCalmoraNoMemory;
      break;
    }
    int32_t ids[kCalmoraRgbTasks];
    for (uint32_t k = 0; k < kCalmoraRgbTasks; ++k) {
      tasks[k].phase = phase;
      ids[k] = mqv::mcvAddTask(c->pool.get(), tileTask, &tasks[k]);
      if (ids[k] < 0) tileTask(&tasks[k]);
    }
    for (uint32_t k = 0; k < kCalmoraRgbTasks; ++k)
      if (ids[k] >= 0) mqv::mcvWaitTask(c->pool.get(), static_cast<uint32_t>(ids[k]));
    cpuThread.join();
  }

  bool cancelled = cpu.cancelled;
  for (uint32_t k = kCalmoraRgbTasks; k-- > 0;) {
    if (status == 0) status = tasks[k].status;
    cancelled = cancelled || tasks[k].cancelled;
  }
  if (status == 0) status = cpu.status;
  if (status == 0 && cancelled) status = kCalmoraCancelled;

  // Tiles that did not finish leave their whole area, blend zones included, as it was.
  ManagedArray<uint8_t> keep;
  if (status != 0) {
    if (!keep.allocate(p->hMemMgr, pixels)) return status;  // every pixel keeps its input
    std::memset(keep.data(), 0, pixels);
    for (size_t t = 0; t < done.size(); ++t) {
      if (done[t]) continue;
      const uint32_t rows = std::min(kTile, c->height - plan.y0[t]),
                     cols = std::min(kTile, c->width - plan.x0[t]);
      for (uint32_t r = 0; r < rows; ++r)
        std::fill_n(keep.data() + size_t{plan.y0[t] + r} * c->width + plan.x0[t], cols, 1);
    }
  }
  for (size_t i = 0; i < pixels; ++i)
    if (keep.data() == nullptr || !keep[i])
      std::memcpy(image + i * 3, accumulation.data() + i * 3, 3 * sizeof(uint16_t));
  return status;
}

}  // namespace vorta
