#pragma once

// The SNPE wrapper libraries ("libmorvane_snpe_qc.so", "libmorvane_snpe.so", "libmorvane_qcsnpe.so"):
// four entries under opaque symbol names, loaded at run time by the engine's SDK bridge.

#include <cstdint>

namespace vorta::platform {

inline constexpr const char* kSnpeInitSymbol = "B0A6DEA70A4643869CAEB6391855B1EF";
inline constexpr const char* kSnpeSetIoSymbol = "C4A6A7FBA098420BA461065FEDF43E63";
inline constexpr const char* kSnpeExecuteSymbol = "D6A495F404A04EDB906A9243F4D49879";
inline constexpr const char* kSnpeUninitSymbol = "EB1B1FF2CCA143E2A31C241083230A18";

/// One tensor of an execute call.
struct SnpeTensor {
  uint32_t height;
  uint32_t width;
  uint32_t channels;
  uint32_t byteSize;
  uint64_t data;
  uint32_t elementSize;
  uint32_t reserved;
};
static_assert(sizeof(SnpeTensor) == 32);

struct SnpeNames {
  const char* const* names;
  uint32_t count;
};
struct SnpeModel {
  uint64_t data;
  int32_t size;
  uint64_t name;
};
struct SnpeConfig {
  uint32_t mode;
  uint32_t runtime;
  uint32_t typeWord;  ///< of input record 0
};

using SnpeInit = uint32_t (*)(uint64_t* context, const SnpeNames* inputs, const SnpeNames* outputs,
                              const SnpeModel* model, const SnpeConfig* config, uint32_t one);
using SnpeSetIo = uint32_t (*)(uint64_t* context, uint32_t one, uint32_t zero, uint32_t inputs,
                               uint32_t zero2, uint32_t outputs);
using SnpeExecute = uint32_t (*)(uint64_t* context, SnpeTensor* inputs, uint32_t inputCount,
                                 SnpeTensor* outputs, uint32_t outputCount, uint32_t zero);
using SnpeUninit = uint32_t (*)(uint64_t* context);

}  // namespace vorta::platform
