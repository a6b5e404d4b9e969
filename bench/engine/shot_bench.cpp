// One whole shot through the exported calls, on the default road, at the sizes a camera shoots, beside
// an exposure fusion of the same burst built from stock OpenCV; and, with --stages, where the time of
// one shot goes, step by step, as the engine's step timers see it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <vorta/hdr.h>

#include "exposure_fusion_baseline.h"
#include "image/mqv/stopwatch.h"
#include "simulator/burst.h"

namespace {

/// One handle over a simulated burst, shooting it again and again as a camera HAL would.
class Shooter {
 public:
  explicit Shooter(const vorta::sim::Burst& burst) : burst_(burst) {
    ok_ = ZEL_Vorta_HDR_Init(&handle_, burst.camera_mode, burst.width(), burst.height(), nullptr, 0) == 0 &&
          ZEL_Vorta_HDR_PreProcess(handle_) == 0;
    const size_t n = static_cast<size_t>(burst.width()) * burst.height();
    planes_.assign(burst.frameCount(), std::vector<uint16_t>(n));
    y_.assign(n, 0);
    uv_.assign(n / 2, 0);
  }
  ~Shooter() {
    ZEL_Vorta_HDR_PostProcess(handle_);
    ZEL_Vorta_HDR_Uninit(&handle_);
  }
  Shooter(const Shooter&) = delete;
  Shooter& operator=(const Shooter&) = delete;

  /// Adds fresh copies of the frames (the library works in them) and processes them.
  int64_t shoot() {
    if (!ok_) return ZEL_VORTA_HDR_ERR_BAD_STATE;
    const int w = burst_.width(), h = burst_.height();
    for (int i = 0; i < burst_.frameCount(); ++i) {
      std::memcpy(planes_[i].data(), burst_.plane(i), planes_[i].size() * sizeof(uint16_t));
      ZEL_HDR_INPUTINFO frame = burst_.frameInput(i);
      frame.InputImages[0].ppu8Plane[0] = reinterpret_cast<uint8_t*>(planes_[i].data());
      if (const int64_t s = ZEL_Vorta_HDR_AddOneInputInfo(handle_, &burst_.raw_info[i], &frame)) return s;
    }
    ZEL_HDR_INPUTINFO result{};
    result.i32ImgNum = 1;
    result.InputImages[0] = {KOVI_PAF_P010,
                             w,
                             h,
                             {reinterpret_cast<uint8_t*>(y_.data()), reinterpret_cast<uint8_t*>(uv_.data())},
                             {2 * w, 2 * w}};
    __tag_rect rect{};
    return ZEL_Vorta_HDR_Process(handle_, &burst_.faces, &burst_.camera, &result, nullptr, 0, 3,
                                 burst_.input_mode, 0, &rect, nullptr, nullptr, nullptr, nullptr, 0, 0, -1,
                                 0.0f, 0.0f);
  }

 private:
  const vorta::sim::Burst& burst_;
  void* handle_ = nullptr;
  bool ok_ = false;
  std::vector<std::vector<uint16_t>> planes_;
  std::vector<uint16_t> y_, uv_;

 public:
  /// The last shot's P010 planes, luma then chroma.
  const std::vector<uint16_t>& luma() const { return y_; }
  const std::vector<uint16_t>& chroma() const { return uv_; }
};

vorta::sim::Burst burstOf(int width, int height) {
  vorta::sim::BurstConfig config;
  config.width = width;
  config.height = height;
  return vorta::sim::simulateBurst(config);
}

void BM_Shot(benchmark::State& state) {
  const vorta::sim::Burst burst = burstOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Shooter shooter(burst);
  for (auto _ : state)
    if (shooter.shoot() != 0) state.SkipWithError("the shot failed");
  state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(state.range(0)) * state.range(1) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Shot)->Args({768, 576})->Args({2048, 1536})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

/// The baseline on the same burst: the ratio BM_Shot / BM_OpenCvFusion at one size is the figure of
/// docs/performance.md.
void BM_OpenCvFusion(benchmark::State& state) {
  const vorta::sim::Burst burst = burstOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(vorta::bench::exposureFusion(burst).data);
}
BENCHMARK(BM_OpenCvFusion)->Args({2048, 1536})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

/// One shot with the step timers on; their lines (standard error) are gathered and summed per step.
int printStages(int width, int height) {
  const vorta::sim::Burst burst = burstOf(width, height);
  Shooter shooter(burst);
  if (shooter.shoot() != 0) return 1;  // the first shot builds what later shots reuse
  char path[] = "/tmp/shot_bench_XXXXXX";
  const int log = mkstemp(path);
  if (log < 0) return 1;
  // The log echoes its lines on standard output: that copy is dropped while the timers run.
  std::fflush(stdout);
  std::fflush(stderr);
  const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  dup2(log, STDERR_FILENO);
  vorta::mqv::stopWatchVerbose = true;
  const int64_t status = shooter.shoot();
  vorta::mqv::stopWatchVerbose = false;
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  close(null);

  // "<title>  step: n  total_perf: t  module_perf: dt  module_name:<step>"
  std::map<std::string, double> ms;
  std::vector<std::string> order;
  if (FILE* f = std::fopen(path, "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      const char* perf = std::strstr(line, "module_perf:");
      const char* name = std::strstr(line, "module_name:");
      const char* step = std::strstr(line, "  step:");
      if (!perf || !name || !step) continue;
      std::string title(line, static_cast<size_t>(step - line));
      if (const size_t tag = title.find("QB:"); tag != std::string::npos) title.erase(0, tag + 3);
      title.erase(0, title.find_first_not_of(' '));
      std::string label = title + " / " + std::string(name + 12);
      while (!label.empty() && (label.back() == '\n' || label.back() == '\r')) label.pop_back();
      if (!ms.count(label)) order.push_back(label);
      ms[label] += std::strtod(perf + 12, nullptr);
    }
    std::fclose(f);
  }
  unlink(path);
  close(log);
  if (status != 0) return 1;
  std::printf("Steps of one %dx%d shot, in milliseconds (nested timers overlap):\n", width, height);
  for (const std::string& label : order)
    if (ms[label] >= 1.0) std::printf("%10.1f  %s\n", ms[label], label.c_str());
  return 0;
}

/// Two shots (the second on a warm handle, as in a camera), the second's P010 planes written to path,
/// so that a change can be checked to leave the picture's bytes as they were.
int writeShot(int width, int height, const char* path) {
  const vorta::sim::Burst burst = burstOf(width, height);
  Shooter shooter(burst);
  if (shooter.shoot() != 0 || shooter.shoot() != 0) return 1;
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  const bool ok =
      std::fwrite(shooter.luma().data(), 2, shooter.luma().size(), f) == shooter.luma().size() &&
      std::fwrite(shooter.chroma().data(), 2, shooter.chroma().size(), f) == shooter.chroma().size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

/// The baseline's picture as an 8-bit binary PPM, to see that it is one.
int writeBaseline(int width, int height, const char* path) {
  const cv::Mat rgb = vorta::bench::exposureFusion(burstOf(width, height));
  cv::Mat bytes;
  rgb.convertTo(bytes, CV_8UC3, 255.0, 0.5);
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::fprintf(f, "P6\n%d %d\n255\n", bytes.cols, bytes.rows);
  bool ok = true;
  for (int y = 0; y < bytes.rows; ++y)
    ok &= std::fwrite(bytes.ptr(y), 3, bytes.cols, f) == size_t(bytes.cols);
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    int w = 0, h = 0;
    if (std::sscanf(argv[i], "--stages=%dx%d", &w, &h) == 2) return printStages(w, h);
    char path[512];
    if (std::sscanf(argv[i], "--write=%dx%d:%511s", &w, &h, path) == 3) return writeShot(w, h, path);
    if (std::sscanf(argv[i], "--baseline=%dx%d:%511s", &w, &h, path) == 3) return writeBaseline(w, h, path);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
