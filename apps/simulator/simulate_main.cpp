// vorta-simulate: writes a simulated burst and its truth into a folder (see burst_files.h).
#include "simulator/burst.h"
#include "simulator/burst_files.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Written by hand beside parseArguments, which does the matching: an option added there needs its
// line here too.
constexpr char kUsage[] =
    "usage: vorta-simulate [options] FOLDER\n"
    "Writes a bracketed RAW burst of a procedural HDR scene, and its ground truth, into FOLDER.\n"
    "The defaults are a valid shot at the quick size (768x576, EV -4,-2,0,0,0, 10-bit RGGB, black 64).\n"
    "  --size WxH        frame size (even)\n"
    "  --evs A,B,...     one EV per frame, darkest first (at most 20)\n"
    "  --bits N          10, 12, 14 or 16\n"
    "  --pattern P       Bayer pattern: 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR\n"
    "  --black N         black level, on the 14-bit scale from 961 up (default by depth: 64, 256, 1024, "
    "1024)\n"
    "  --seed N          the seed that decides everything\n"
    "  --peak X          the brightest highlight, in EV 0 whites (default 6)\n"
    "  --face            add a face to the scene and the face list\n"
    "  --no-noise, --no-shake, --no-object, --no-shading\n"
    "  --help            this text\n";

// A mistake on the command line itself. main catches it apart from other errors to add the hint
// about --help.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Accepts the text only if the number uses up all of it, so "12x", an empty string and a value out
// of T's range all throw. from_chars also refuses a leading space or plus sign.
template <typename T>
T parse(std::string_view text, const char* option) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    throw UsageError(std::string("bad value '") + std::string(text) + "' for " + option);
  return value;
}

vorta::sim::BurstConfig parseArguments(int argc, char** argv, std::filesystem::path& folder) {
  vorta::sim::BurstConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Steps i onto the next argument, so the loop does not read the value as an option or folder.
    // The value may start with a dash, which "--evs -4,-2,0" relies on.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--size") {
      const std::string_view size = value();
      // Splits at the first x; in "768x576x2" the height becomes "576x2", which parse refuses.
      const size_t x = size.find('x');
      if (x == std::string_view::npos) throw UsageError("--size takes WxH");
      config.width = parse<int>(size.substr(0, x), "--size");
      config.height = parse<int>(size.substr(x + 1), "--size");
    } else if (arg == "--evs") {
      // The list replaces the default exposures instead of adding to them.
      config.evs.clear();
      std::string_view list = value();
      // Each pass parses up to the next comma and drops that part: "-4,-2,0" leaves "-2,0", then
      // "0", then nothing. A trailing comma is accepted, but an empty entry before a comma throws.
      for (size_t comma; !list.empty();
           list = comma == std::string_view::npos ? "" : list.substr(comma + 1)) {
        comma = list.find(',');
        config.evs.push_back(parse<float>(list.substr(0, comma), "--evs"));
      }
    } else if (arg == "--bits") {
      config.bits = parse<int>(value(), "--bits");
    } else if (arg == "--pattern") {
      config.pattern = parse<int>(value(), "--pattern");
    } else if (arg == "--black") {
      config.black_level = parse<int>(value(), "--black");
      if (config.black_level < 0) throw UsageError("--black takes a level of 0 or more");
    } else if (arg == "--seed") {
      config.seed = parse<uint64_t>(value(), "--seed");
    } else if (arg == "--peak") {
      config.peak = parse<float>(value(), "--peak");
    } else if (arg == "--face") {
      config.face = true;
    } else if (arg == "--no-noise") {
      config.noise = false;
    } else if (arg == "--no-shake") {
      config.shake_px = config.shake_deg = 0;
    } else if (arg == "--no-object") {
      config.moving_object = false;
    } else if (arg == "--no-shading") {
      config.lens_shading = 0;
    } else if (arg.starts_with("-")) {
      // Must follow the known options. A folder whose name starts with a dash has to be given as
      // "./-name".
      throw UsageError("unknown option " + std::string(arg));
    } else if (folder.empty()) {
      folder = arg;
    } else {
      throw UsageError("one folder only");
    }
  }
  if (folder.empty()) throw UsageError("no folder given");
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for before any parsing, so help is printed and the status is 0 even when other
  // arguments are wrong.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  try {
    std::filesystem::path folder;
    const vorta::sim::BurstConfig config = parseArguments(argc, argv, folder);
    // Runs before the folder is made, so a configuration that throws here leaves no new directory
    // behind.
    const vorta::sim::Burst burst = vorta::sim::simulateBurst(config);
    std::filesystem::create_directories(folder);
    vorta::sim::writeBurstFiles(burst, folder);
    std::printf("%s: %d frames of %dx%d\n", (folder / "burst.json").c_str(), burst.frameCount(),
                burst.width(), burst.height());
    return 0;
  } catch (const UsageError& e) {
    // Status 2 means the request was wrong, status 1 that carrying it out failed. The specific
    // handlers must stay above the one for std::exception, their common base, which would
    // otherwise take their errors.
    std::fprintf(stderr, "vorta-simulate: %s (--help lists the options)\n", e.what());
    return 2;
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "vorta-simulate: %s\n", e.what());
    return 2;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vorta-simulate: not enough memory for a burst of this size\n");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorta-simulate: %s\n", e.what());
    return 1;
  }
}
