// What a run prints of its record when the values bit is set: versions, parameters, frames and mode.

#include <algorithm>
#include <cstdio>
#include <string>

#include "modules/calmora/calmora_rgb.h"
#include "modules/plev/mode.h"
#include "modules/plev/plev_impl.h"
#include "modules/plev/shared_memory.h"
#include "runtime/platform/log.h"

namespace vorta::plev {

namespace {
constexpr auto kBoth = platform::LineSinks::kOutputAndLog;
}  // namespace

// The overloads differ only in the type of the value, so an int argument is ambiguous between long
// and double. That is why callers cast integers to long first.
void valueLine(const char* name, long v) {
  platform::printLine(kBoth, ANDROID_LOG_INFO, "plev", "%30s=%ld\n", name, v);
}
void valueLine(const char* name, double v) {
  platform::printLine(kBoth, ANDROID_LOG_INFO, "plev", "%30s=%f\n", name, v);
}
// Text needs its own overload: without it a const char pointer would convert to const void pointer
// and print as an address.
void valueLine(const char* name, const char* v) {
  platform::printLine(kBoth, ANDROID_LOG_INFO, "plev", "%30s=%s\n", name, v);
}
void valueLine(const char* name, const void* v) {
  platform::printLine(kBoth, ANDROID_LOG_INFO, "plev", "%30s=%p\n", name, v);
}

namespace {

// The joined label is a temporary string that lives until the end of the full call expression, so
// its c_str() stays valid while valueLine prints.
void version(const std::string& prefix, const ModuleVersion& v) {
  valueLine((prefix + "lCodebase").c_str(), static_cast<long>(v.lCodebase));
  valueLine((prefix + "lMajor").c_str(), static_cast<long>(v.lMajor));
  valueLine((prefix + "lMinor").c_str(), static_cast<long>(v.lMinor));
  valueLine((prefix + "lBuild").c_str(), static_cast<long>(v.lBuild));
  valueLine((prefix + "Version").c_str(), v.Version);
  valueLine((prefix + "BuildDate").c_str(), v.BuildDate);
  valueLine((prefix + "CopyRight").c_str(), v.CopyRight);
}

}  // namespace

// The word is printed even when modeName knows no name for it. The null result is then replaced by
// empty text, since a null pointer must not reach %s.
void printAlignMode(int word) {
  printf(0, "%s\n", std::string(101, '=').c_str());
  valueLine("align_mode", static_cast<long>(word));
  const char* name = modeName(word);
  printf(0, "CURRENT MODE:\t%s\n", name ? name : "");
  printf(0, "%s\n", std::string(98, '=').c_str());
}

// Prints the caller's record as it came in, before copyRunRecord and equaliseExposures derive the
// run's own gains from it. Nothing in the record is changed.
void printRecord(const PLEV_Param& mr) {
  print_build_config();
  version("plev->", zel_plev_version());
  version("calmora->", *Calmora_GetVersion_RGB());
  // Value-initialised, so a field that plev_ocl_version leaves alone prints as zero and not as an
  // indeterminate value.
  ModuleVersion ocl{};
  plev_ocl_version(&ocl);
  version("plev_ocl->", ocl);
  // The cast matches %hhd, so a byte with its top bit set prints as negative: 200 appears as -56.
  printf(0, "%16s = %hhd\n", "verbose", static_cast<signed char>(mr.verbose));
  printf(0, "%16s = %d\n", "rawdark", mr.rawdark);
  printf(0, "%16s = %f, %f, %f\n", "wbbgr", double(mr.wbbgr[0]), double(mr.wbbgr[1]), double(mr.wbbgr[2]));
  const std::pair<const char*, float> gains[] = {{"sensorgain", mr.sensorgain},
                                                 {"ispgain", mr.ispgain},
                                                 {"adrcgain", mr.adrcgain},
                                                 {"luxindex", mr.luxindex}};
  for (const auto& [n, v] : gains) printf(0, "%16s = %f\n", n, double(v));
  const std::pair<const char*, int> ints[] = {{"count", mr.count},         {"idxref", mr.idxref},
                                              {"deblur", mr.deblur},       {"usm", mr.usm},
                                              {"newfilter", mr.newfilter}, {"rsz", mr.rsz}};
  for (const auto& [n, v] : ints) printf(0, "%16s = %d\n", n, v);
  printf(0, "%16s = %.2f\n", "dni", double(mr.dni));
  const std::pair<const char*, const KoviOFFSCREEN*> images[] = {{"input[0]", &mr.input[0]},
                                                                 {"output", &mr.output}};
  // The step is printed as stored. A step of 0 in an input is not an empty row: frameViews takes
  // it as packed rows of width times 2 bytes.
  for (const auto& [n, k] : images) {
    printf(0, "%16s = %dx%d, step %d, paf %u\n", n, k->i32Width, k->i32Height, k->pi32Pitch[0],
           k->u32PixelArrayFormat);
  }
  // The count has already been printed unclamped above. From here on it serves as an index, and
  // the clamp keeps the loops inside the frame arrays: a count of -1 prints no frame at all.
  const int count = std::clamp(mr.count, 0, kMaxFrames);
  for (int i = 0; i < count; ++i) {
    valueLine("(void*)mr->input[i].ppu8Plane[0]", static_cast<const void*>(mr.input[i].ppu8Plane[0]));
    valueLine("mr->rpc_fd[i]", static_cast<long>(mr.rpc_fd[i]));
  }
  valueLine("(void*)mr->output.ppu8Plane[0]", static_cast<const void*>(mr.output.ppu8Plane[0]));
  // The list holds one descriptor more than there are inputs, and copyRunRecord copies count + 1
  // of them. With three inputs, entries 0 to 2 go with the frames and entry 3 is printed here
  // beside the output plane.
  valueLine("mr->rpc_fd[mr->count]", static_cast<long>(mr.rpc_fd[count]));
  for (int i = 0; i < count; ++i) {
    const PLEV_FrameParam& f = mr.frame[i];
    // The middle gain is printed as a constant 1.0 and awb[1] is not read; the outer two are
    // printed from index 2 down to 0.
    printf(0, "Frame %d:\tawb:%f,%f,%f\n", i, double(f.awb[2]), 1.0, double(f.awb[0]));
    printf(0, "Frame %d:\tblacklevel:%d %d %d %d\n", i, f.blacklevel[0], f.blacklevel[1], f.blacklevel[2],
           f.blacklevel[3]);
  }
  valueLine("mr->gain_before_clm", double(mr.gain_before_clm));
  valueLine("mr->align_mode", static_cast<long>(mr.align_mode));
  printAlignMode(mr.align_mode);
}

}  // namespace vorta::plev
