/*
 * Forwards block allocation and release to the mqv ION calls and prints a fixed list of build
 * settings. The record from plev_ion_init supplies the kind word that the allocation and free
 * calls take by pointer, so plev_ion_uninit must come after the last of them. A block is given
 * back with the kind and size it was allocated with.
 */
#include "modules/plev/shared_memory.h"

#include <cstdio>

#include "image/mqv/ion_buffer.h"
#include "runtime/platform/log.h"

namespace vorta::plev {
namespace {

constexpr int kNoBlock = -1;

// The mqv calls take a mutable unsigned pointer. Reading an int32_t through uint32_t is allowed by
// the aliasing rules, but the object behind the pointer must not itself be const if it is written.
uint32_t* kindOf(const int32_t* memtype) {
  return reinterpret_cast<uint32_t*>(const_cast<int32_t*>(memtype));
}

struct ConfigLine {
  const char* format;
  int value;
};
// Each format must hold exactly one %d, because configLine passes the int value straight to it.
constexpr ConfigLine kBuildConfig[] = {
    {"NEW_FRAME=%d\n", 1},     {"NO_ASSERT=%d\n", 1},          {"RECORD_ION_MEM=%d\n", 1},
    {"TRACE_OPEN=%d\n", 0},    {"OCL_MAX_FRAME=%d\n", 6},      {"FORCEMODE_RGB=%d\n", 0},
    {"PLEV_PLATFORM=%d\n", 1}, {"PLEV_PLATFORM_ION=%d\n", 1},  {"PLEV_CLMMODEL_CHANNEL=%d\n", 3},
    {"CLM_THREAD=%d\n", 2},    {"CLM_THREAD_RAW=%d\n", 2},     {"CLM_BLOCKSZ=%d\n", 512},
    {"CLM_BORDER=%d\n", 16},   {"SET_PADSZ_FROM_CLM=%d\n", 2}, {"PLEV_VERSION=%d\n", 1},
    {"PLEV_CALLBACK=%d\n", 1}, {"OCL_CANCEL=%d\n", 1},         {"PLEVCLMRAW=%d\n", 1},
    {"PLEVCLMRGB=%d\n", 1},    {"PLEVCLMSR=%d\n", 0},          {"PLEVAISC=%d\n", 0},
    {"PLEVAISD=%d\n", 0},      {"RETURN_TYPE=%d\n", 1},
};
// A second table, because the RETURN_TYPE_ line printed between the two has a string value, which
// ConfigLine cannot hold.
constexpr ConfigLine kBuildConfigAfterType[] = {
    {"OCL_RESULT_TYPE=%d\n", 2}, {"PRE_INIT=%d\n", 0},      {"THREAD_END_IN_INIT=%d\n", 1},
    {"CLM_INVERQNT=%d\n", 1},    {"CLM_INIT_ONCE=%d\n", 0}, {"OCL_BLOCK_THREAD_BUFFER=%d\n", 0},
};

void configLine(const char* format, auto value) {
  platform::printLine(platform::LineSinks::kOutputAndLog, ANDROID_LOG_INFO, "plev", format, value);
}

}  // namespace

int plev_ion_init(void** record) {
  uint32_t* made = nullptr;
  // Starting from null means *record is stored in every case, as null if the call set nothing.
  const int st = mqv::vortahdr_ion_init(&made);
  *record = made;
  return st;
}

int plev_ion_uninit(void* record) { return mqv::vortahdr_ion_uninit(static_cast<uint32_t*>(record)); }

int plev_mem_alloc(const int32_t* memtype, int32_t size, void** ptr, int32_t* fd) {
  const int st = mqv::vortahdr_ion_malloc(kindOf(memtype), size, ptr, fd);
  // A zero status alone is not enough: size 0 or a null pointer also counts as failure. *ptr is
  // read only after the first two tests pass.
  return st != 0 || size == 0 || *ptr == nullptr ? kNoBlock : 0;
}

int plev_mem_free(const int32_t* memtype, int32_t size, void* ptr) {
  mqv::vortahdr_ion_free(kindOf(memtype), size, ptr, 0);
  return 0;
}

void print_build_config() {
  for (const ConfigLine& l : kBuildConfig) configLine(l.format, l.value);
  configLine("RETURN_TYPE_=%s\n", "int");
  for (const ConfigLine& l : kBuildConfigAfterType) configLine(l.format, l.value);
  configLine("DUMP_PATH=%s\n", "\"/data/local/tmp/plev_dump\"");
}

}  // namespace vorta::plev
