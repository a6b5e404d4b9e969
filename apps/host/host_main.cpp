// vorta-host: a small camera host that drives the library through its public header alone, as a HAL
// does.
//
//   vorta-host demo [--out DIR] [--size WxH] [--seed N]   simulate a burst and make its pictures
//   vorta-host run BURST.json [--out DIR]                 replay a burst from its RAW files
//
// The library's log shows its warnings and errors only; --verbose shows every line at every level
// (the API's log level 1, and every priority of the log). An explicit LOG_TAG in the environment is
// kept.
//
// Both write hdr.png (the HDR picture) and single.png (the last frame developed alone). Exit codes:
// 0 done, 2 bad arguments, 3 a file that cannot be read or written, 4 the library refused or failed,
// 5 not enough memory, 130 cancelled by Ctrl-C. Each picture is written under a temporary name and
// renamed into place once both are whole, so that a cancelled or failed run leaves no picture of its
// own behind; further Ctrl-Cs while the host stops change nothing.

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "burst_json.h"
#include "host_shot.h"
#include "png_output.h"
#include "simulator/burst.h"

namespace {

using namespace vorta::host;

enum ExitCode : int {
  kDone = 0,
  kUsage = 2,
  kFileError = 3,
  kLibraryError = 4,
  kNoMemory = 5,
  kCancelled = 130,
};

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the Ctrl-C handler may only touch lock-free atomics");

// Stays installed: a second Ctrl-C (or the second copy that `timeout -s INT` sends to the group) asks
// for what the first did, and ending the host on it would leave a half-written picture.
extern "C" void onInterrupt(int) { g_cancel.store(true); }

int cancelled() {
  std::fprintf(stderr, "vorta-host: cancelled\n");
  return kCancelled;
}

/// The simulator's burst in the host's own records.
HostBurst fromSimulation(const vorta::sim::Burst& sim) {
  HostBurst burst;
  burst.camera_mode = sim.camera_mode;
  burst.input_mode = sim.input_mode;
  burst.camera_state = sim.input.i32CameraState;
  burst.width = sim.width();
  burst.height = sim.height();
  burst.format = sim.input.InputImages[0].u32PixelArrayFormat;
  for (int i = 0; i < sim.frameCount(); ++i) {
    const uint16_t* plane = sim.plane(i);
    burst.planes.emplace_back(plane, plane + static_cast<size_t>(sim.pitch() / 2) * sim.height());
    burst.evs.push_back(sim.input.InputImagesEV[i]);
  }
  burst.raw_info = sim.raw_info;
  if (sim.camera.pCCM) burst.ccm.assign(sim.camera.pCCM, sim.camera.pCCM + 9);
  for (int i = 0; i < sim.faces.i32FaceNum; ++i) burst.face_rects.push_back(sim.faces.pFaceRects[i]);
  burst.face_orientation = sim.faces.i32Orientation;
  return burst;
}

int shoot(HostBurst& burst, const std::filesystem::path& out, int32_t logLevel) {
  std::error_code error;
  std::filesystem::create_directories(out, error);
  if (error) {
    std::fprintf(stderr, "vorta-host: cannot create %s: %s\n", out.c_str(), error.message().c_str());
    return kFileError;
  }
  if (g_cancel.load()) return cancelled();
  try {
    const ShotResult result = runShot(burst, g_cancel, logLevel);
    // Once Ctrl-C has come the shot is abandoned, whatever the library answered.
    if (g_cancel.load()) return cancelled();
    PngFile hdr(out / "hdr.png");
    PngFile single(out / "single.png");
    if (logLevel > 0)
      std::fprintf(stderr, "vorta-host: writing %s and %s\n", hdr.path().c_str(), single.path().c_str());
    if (!hdr.write(result.hdr, g_cancel) || !single.write(result.single, g_cancel) || g_cancel.load())
      return cancelled();
    hdr.publish();
    try {
      single.publish();
    } catch (const PngError&) {
      hdr.withdraw();
      throw;
    }
    if (g_cancel.load()) {  // it came while they were renamed
      hdr.withdraw();
      single.withdraw();
      return cancelled();
    }
    std::printf("%d frames of %d x %d, reference frame %d\n", burst.frameCount(), burst.width, burst.height,
                result.reference);
    std::printf("HDR picture:  %s\nsingle frame: %s\n", hdr.path().c_str(), single.path().c_str());
    return kDone;
  } catch (const LibraryError& e) {
    if (g_cancel.load()) return cancelled();
    std::fprintf(stderr, "vorta-host: %s\n", e.what());
    return kLibraryError;
  } catch (const PngError& e) {
    if (g_cancel.load()) return cancelled();
    std::fprintf(stderr, "vorta-host: %s\n", e.what());
    return kFileError;
  }
}

int run(int argc, char** argv) {
  CLI::App app{
      "A small camera host for the Vorta HDR library: it hands a bracketed RAW burst to the library as a "
      "camera HAL does and writes the HDR picture (hdr.png) and one frame developed alone (single.png)."};
  app.require_subcommand(1);
  std::string out = ".";
  bool verbose = false;
  app.add_flag("--verbose,-v", verbose,
               "show every line of the library's log, not its warnings and errors only");

  CLI::App* demo =
      app.add_subcommand("demo", "simulate a bracketed burst of an HDR scene and make its pictures");
  std::string size = "768x576";
  uint64_t seed = 1;
  demo->add_option("--out", out, "folder for the pictures")->capture_default_str();
  demo->add_option("--size", size, "frame size WxH, both even")->capture_default_str();
  demo->add_option("--seed", seed, "the seed that decides the scene, the motion and the noise")
      ->check([](const std::string& value) {
        // The unsigned conversion would take "-1" as 2^64 - 1.
        return value.starts_with('-') ? std::string("the seed is a whole number of 0 or more")
                                      : std::string();
      })
      ->capture_default_str();

  CLI::App* run = app.add_subcommand("run", "replay a burst from burst.json and its RAW frame files");
  std::string json;
  run->add_option("burst", json, "the burst's description (the layout that vorta-simulate writes)")
      ->required();
  run->add_option("--out", out, "folder for the pictures")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kUsage;
  }
  // The log's lowest priority, as the property log.tag sets it on the phone (LOG_TAG on Linux).
  setenv("LOG_TAG", verbose ? "V" : "W", 0);
  const int32_t logLevel = verbose ? 1 : 0;

  if (*demo) {
    vorta::sim::BurstConfig config;
    const size_t x = size.find('x');
    try {
      if (x == std::string::npos) throw std::invalid_argument("--size takes WxH");
      size_t widthEnd = 0, heightEnd = 0;
      config.width = std::stoi(size.substr(0, x), &widthEnd);
      config.height = std::stoi(size.substr(x + 1), &heightEnd);
      if (widthEnd != x || heightEnd != size.size() - x - 1) throw std::invalid_argument("--size takes WxH");
    } catch (const std::exception&) {
      std::fprintf(stderr, "vorta-host: --size takes WxH, such as 2048x1536, not '%s'\n", size.c_str());
      return kUsage;
    }
    config.seed = seed;
    vorta::sim::Burst sim;
    try {
      sim = vorta::sim::simulateBurst(config);
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "vorta-host: %s\n", e.what());
      return kUsage;
    }
    HostBurst burst = fromSimulation(sim);
    return shoot(burst, out, logLevel);
  }
  try {
    HostBurst burst = readBurst(json);
    return shoot(burst, out, logLevel);
  } catch (const BurstFileError& e) {
    std::fprintf(stderr, "vorta-host: %s\n", e.what());
    return kFileError;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, onInterrupt);  // Ctrl-C cancels the shot through the progress callback
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vorta-host: not enough memory for this shot\n");
    return kNoMemory;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorta-host: %s\n", e.what());
    return kFileError;
  }
}
