// The SNPE bridge: the op's model runs through the first SNPE wrapper library that opens.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"
#include "ovra/format/tensor.h"
#include "ovra/offload/bridges.h"
#include "ovra/offload/external_container.h"
#include "runtime/platform/snpe.h"

namespace vorta::ovra {
namespace {

using platform::SnpeTensor;

constexpr uint32_t kSetIoVariant = 2;

constexpr BridgeLibrary kLibraries[] = {
    {"libmorvane_snpe_qc.so", "dlopen libmorvane_snpe_qc\n"},
    {"libmorvane_snpe.so", "dlopen libmorvane_snpe.so\n"},
    {"libmorvane_qcsnpe.so", "dlopen libmorvane_qcsnpe\n"},
};

struct SnpeEngine {
  void* library;
  uint64_t context;
  platform::SnpeInit init;
  platform::SnpeSetIo setIo;
  platform::SnpeExecute execute;
  platform::SnpeUninit uninit;
  uint32_t inputCount;
  uint32_t outputCount;
  SnpeTensor* inputs;
  SnpeTensor* outputs;
  const char** names;  ///< inputs, then outputs
};

// The runtime by the options' level: 0 to 6 choose, 7 to 10 and the top half default, the rest 0.
uint32_t runtimeFor(const uint32_t* options) {
  constexpr uint32_t kByLevel[] = {1, 2, 5, 3, 6, 7, 8};
  if (options == nullptr) return 1;
  const uint32_t level = options[2];
  if (level <= 6) return kByLevel[level];
  if (level <= 10 || level >= 0x80000000u) return 1;
  return 0;
}

bool fromTensor(SnpeTensor& t, const Tensor* tensor) {
  if (tensor == nullptr || tensor->data == 0) return false;
  t.elementSize = tensor->dataType & 15;
  t.byteSize = tensor->n * t.elementSize * t.height * t.width * t.channels;
  t.data = tensor->data;
  return true;
}

}  // namespace

uint32_t Zel_SNPE_Init(const ExternalOp& op, const uint32_t* rawOptions) {
  op.engine() = nullptr;
  const uint8_t* c = op.container();
  const uint32_t size = op.containerSize();
  if (!externalRecordsMatch(op)) return kZelNBadArgument;
  const uint32_t inputs = op.inputCount(), outputs = op.outputCount();
  const uint32_t count = inputs + outputs;
  auto* e = static_cast<SnpeEngine*>(
      std::calloc(1, sizeof(SnpeEngine) + count * (sizeof(SnpeTensor) + sizeof(const char*))));
  if (e == nullptr) return kZelNNoMemory;
  e->inputCount = inputs;
  e->outputCount = outputs;
  e->inputs = reinterpret_cast<SnpeTensor*>(e + 1);
  e->outputs = e->inputs + inputs;
  e->names = reinterpret_cast<const char**>(e->inputs + count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* record = c + kExtRecordsAt + k * kExtRecordSize;
    e->inputs[k].height = load<uint32_t>(record, kExtRecordShapeAt + 4);
    e->inputs[k].width = load<uint32_t>(record, kExtRecordShapeAt + 8);
    e->inputs[k].channels = load<uint32_t>(record, kExtRecordShapeAt + 12);
    e->inputs[k].elementSize = load<uint32_t>(record, kExtRecordTypeAt);
    e->names[k] = reinterpret_cast<const char*>(record + kExtRecordNameAt);
  }
  const OpenedLibrary opened = openFirstLibrary(kLibraries);
  e->library = opened.handle;
  BRIDGE_LOG("%s", opened.message);
  if (e->library != nullptr) {
    e->init = reinterpret_cast<platform::SnpeInit>(dlsym(e->library, platform::kSnpeInitSymbol));
    e->setIo = reinterpret_cast<platform::SnpeSetIo>(dlsym(e->library, platform::kSnpeSetIoSymbol));
    e->execute = reinterpret_cast<platform::SnpeExecute>(dlsym(e->library, platform::kSnpeExecuteSymbol));
    e->uninit = reinterpret_cast<platform::SnpeUninit>(dlsym(e->library, platform::kSnpeUninitSymbol));
  }
  if (e->init == nullptr) {
    if (e->library != nullptr) dlclose(e->library);
    std::free(e);
  } else {
    const uint32_t* options = externalOptions(rawOptions);
    const uint32_t mode = load<uint32_t>(c, kExtModeAt);
    const uint32_t dataOffset = load<uint32_t>(c, kExtDataOffsetAt);
    const platform::SnpeNames in{e->names, inputs}, out{e->names + inputs, outputs};
    const platform::SnpeModel model{reinterpret_cast<uint64_t>(c + dataOffset),
                                    static_cast<int32_t>(size - dataOffset),
                                    reinterpret_cast<uint64_t>(c + kExtNameAt)};
    const platform::SnpeConfig config{mode <= 3 ? mode : 1, runtimeFor(options),
                                      inputs == 0 ? 0 : load<uint32_t>(c, kExtRecordsAt + kExtRecordTypeAt)};
    const uint32_t r = e->init(&e->context, &in, &out, &model, &config, 1);
    if (r != 0) {
      e->context = 0;
    } else if (options != nullptr && options[1] == kSetIoVariant && e->setIo != nullptr) {
      e->setIo(&e->context, 1, 0, inputs, 0, outputs);
    }
    BRIDGE_LOG("SNPE init return: %d\n", r);
    op.engine() = e;
  }
  BRIDGE_LOG("Zel_SNPE_Init end\n");
  return kZelNOk;
}

uint32_t Zel_SNPE_Process(const ExternalOp& op) {
  auto* e = static_cast<SnpeEngine*>(op.engine());
  if (e == nullptr || e->context == 0) return kZelNNoEngine;
  for (uint32_t i = 0; i < e->inputCount; ++i)
    if (!fromTensor(e->inputs[i], op.input(i))) return kZelNNotLoaded;
  for (uint32_t j = 0; j < e->outputCount; ++j)
    if (!fromTensor(e->outputs[j], op.output(j))) return kZelNNotLoaded;
  const uint32_t r = e->execute == nullptr
                         ? kZelNNoBackend
                         : e->execute(&e->context, e->inputs, e->inputCount, e->outputs, e->outputCount, 0);
  BRIDGE_LOG("Zel_SNPE_Process ret: %d\n", r);
  return r;
}

uint32_t Zel_SNPE_Uninit(const ExternalOp& op) {
  BRIDGE_LOG("Zel_SNPE_Uninit start\n");
  if (auto* e = static_cast<SnpeEngine*>(op.engine())) {
    if (e->uninit != nullptr && e->context != 0) e->uninit(&e->context);
    e->context = 0;
    dlclose(e->library);
    BRIDGE_LOG("Zel_SNPE_dlclose end\n");
    std::free(e);
    op.engine() = nullptr;
  }
  BRIDGE_LOG("Zel_SNPE_Uninit end\n");
  return kZelNOk;
}

}  // namespace vorta::ovra
