#pragma once

// MediaTek's VPU stream library ("libvpu.so"): VpuStream::createInstance gives a stream, whose
// algorithms make requests that carry buffers (by share descriptor), a property block and extra
// parameters. The engine reaches the objects through their virtual tables, laid out here by the slots
// its calls use.

#include <cstddef>
#include <cstdint>

namespace vorta::platform {

inline constexpr const char* kVpuCreateInstanceSymbol = "_ZN9VpuStream14createInstanceEv";
inline constexpr const char* kVpuVersionSymbol = "_Z13getVPUVersionv";

/// One buffer of a request (68 bytes; bytes not named are 0).
struct VpuBufferRecord {
  uint32_t one;  ///< 1
  uint32_t shareFd;
  uint32_t offset;  ///< 0
  uint32_t size;
  uint32_t size2;
  uint8_t reserved20[32];
  uint32_t zero52;
  uint32_t size3;
  uint32_t one60;  ///< 1
  uint32_t port;
};
static_assert(offsetof(VpuBufferRecord, size3) == 56);
static_assert(sizeof(VpuBufferRecord) == 68);

/// The extra parameters of every request.
struct VpuExtraParam {
  uint8_t bytes[26];
};

struct VpuRequest;
struct VpuStream;

struct VpuRequestTable {
  void* slots0to2[3];
  void (*addBuffer)(VpuRequest* self, const VpuBufferRecord* buffer);
  bool (*setProperty)(VpuRequest* self, const void* block, uint32_t size);
  bool (*setExtraParam)(VpuRequest* self, const VpuExtraParam* extra);
};
static_assert(offsetof(VpuRequestTable, addBuffer) == 3 * 8);
static_assert(offsetof(VpuRequestTable, setExtraParam) == 5 * 8);

struct VpuRequest {
  const VpuRequestTable* table;
};

struct VpuStreamTable {
  void* (*getAlgo)(VpuStream* self, const char* name);
  VpuRequest* (*acquire)(VpuStream* self, void* algo, uint32_t zero);
  void (*release)(VpuStream* self, VpuRequest* request);
  void* slots3to10[8];
  bool (*runRequest)(VpuStream* self, VpuRequest* request, uint32_t one);
  bool (*waitRequest)(VpuStream* self, VpuRequest* request);
  void* slots13to17[5];
  void (*destroy)(VpuStream* self);
};
static_assert(offsetof(VpuStreamTable, runRequest) == 11 * 8);
static_assert(offsetof(VpuStreamTable, waitRequest) == 12 * 8);
static_assert(offsetof(VpuStreamTable, destroy) == 18 * 8);

struct VpuStream {
  const VpuStreamTable* table;
};

using VpuCreateInstance = VpuStream* (*)();
using VpuGetVersion = uint32_t (*)();

// The request formats the algorithms read.
inline constexpr uint32_t kVpuLoadRequestSize = 76;
inline constexpr uint32_t kVpuRunRequestSize = 496;
inline constexpr uint32_t kVpuInfoRequestSize = 64;
inline constexpr uint32_t kVpuRunEntries = 20;
inline constexpr uint32_t kVpuRunCountsAt = 480;
inline constexpr uint32_t kVpuRunStatusAt = 488;
inline constexpr uint32_t kVpuInfoCodeAt = 24;
inline constexpr uint32_t kVpuInfoAnswerAt = 28;
inline constexpr uint32_t kVpuInfoCountAt = 56;
inline constexpr uint32_t kVpuStatusNotRun = 100;

// Buffer ports of the forward request.
inline constexpr uint32_t kVpuPortNet = 0, kVpuPortParam = 1, kVpuPortWorkspace = 2, kVpuPortExtra = 3,
                          kVpuPortRequest = 5, kVpuPortInputs = 6, kVpuPortOutputs = 14;

}  // namespace vorta::platform
