// The SNAP bridge: the op's model runs in a session of the first SNAP library that opens.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"
#include "ovra/format/tensor.h"
#include "ovra/offload/bridges.h"
#include "ovra/offload/external_container.h"
#include "runtime/platform/snap.h"

namespace vorta::ovra {
namespace {

using platform::SnapBuffer;
using platform::SnapOptions;
using platform::SnapString;
using platform::SnapVector;

constexpr uint32_t kModeUnset = 3;

constexpr BridgeLibrary kLibraries[] = {
    {"libsnap_vndk.so", "dlopen libsnap_vndk\n"},
    {"libsnap_aidl.snap.samsung.so", "dlopen libsnap_aidl.snap.samsung.so\n"},
    {"libsnap_hidl.snap.samsung.so", "dlopen libsnap_hidl.snap.samsung\n"},
};

struct SnapEngine {
  void* library;
  platform::SnapSession* session;
  SnapOptions* options;
  uint32_t reserved;
  uint32_t mode;
  uint32_t modelSize;
  const void* modelData;
  const char* modelName;
  uint32_t performanceMode;
};

// Mode 0 to 3 give the options' first pair.
constexpr uint32_t kModePairs[4][2] = {{3, 3}, {2, 3}, {1, 0}, {0, 0}};

uint32_t performanceFor(const uint32_t* options) {
  if (options == nullptr) return kModeUnset;
  const uint32_t level = options[2];
  return level < 2 ? 0 : level <= 4 ? 1 : level <= 6 ? 2 : kModeUnset;
}

const uint8_t* record(const uint8_t* c, uint32_t k) { return c + kExtRecordsAt + k * kExtRecordSize; }
const char* recordName(const uint8_t* c, uint32_t k) {
  return reinterpret_cast<const char*>(record(c, k) + kExtRecordNameAt);
}

void freeEngine(SnapEngine* e) {
  if (e->options != nullptr) {
    e->options->~SnapOptions();
    std::free(e->options);
  }
  if (e->library != nullptr) dlclose(e->library);
  std::free(e);
}

}  // namespace

uint32_t Zel_SNAP_Init(const ExternalOp& op, const uint32_t* rawOptions) {
  op.engine() = nullptr;
  const uint8_t* c = op.container();
  const uint32_t size = op.containerSize();
  if (!externalContainerFits(c, size)) return kZelNBadArgument;
  auto* e = static_cast<SnapEngine*>(std::calloc(1, sizeof(SnapEngine)));
  if (e == nullptr) return kZelNNoMemory;
  const uint32_t inputs = load<uint32_t>(c, kExtInputsAt), outputs = load<uint32_t>(c, kExtOutputsAt);
  e->mode = load<uint32_t>(c, kExtModeAt);
  const OpenedLibrary opened = openFirstLibrary(kLibraries);
  e->library = opened.handle;
  BRIDGE_LOG("%s", opened.message);
  const uint32_t dataOffset = load<uint32_t>(c, kExtDataOffsetAt);
  e->modelData = c + dataOffset;
  e->modelSize = size - dataOffset;
  e->modelName = reinterpret_cast<const char*>(c + kExtNameAt);
  e->performanceMode = performanceFor(externalOptions(rawOptions));
  const auto create =
      e->library == nullptr
          ? nullptr
          : reinterpret_cast<platform::CreateSnapSession>(dlsym(e->library, "CreateSnapSession"));
  if (create == nullptr) {
    BRIDGE_LOG("snap so CreateSnapSession dlsym failed, pls confirm...\n");
    freeEngine(e);
    BRIDGE_LOG("Zel_SNAP_Init end\n");
    return kZelNOk;
  }
  e->session = create();
  void* memory = std::malloc(sizeof(SnapOptions));
  if (e->session == nullptr || memory == nullptr) {
    std::free(memory);
    if (const auto destroy =
            reinterpret_cast<platform::DestroySnapSession>(dlsym(e->library, "DestroySnapSession"));
        destroy != nullptr && e->session != nullptr)
      destroy(e->session);
    freeEngine(e);
    return kZelNNoMemory;
  }
  SnapOptions& o = *new (memory) SnapOptions();
  e->options = &o;
  const uint32_t mode = e->mode <= 3 ? e->mode : 1;
  o.modes[0] = kModePairs[mode][0];
  o.modes[1] = kModePairs[mode][1];
  o.word8 = 1;
  for (uint32_t k = 0; k < inputs; ++k) {
    o.inputNames.push_back(SnapString(recordName(c, k)));
    BRIDGE_LOG("in_tensor_Name[%d]: %s\n", k, recordName(c, k));
  }
  for (uint32_t k = 0; k < outputs; ++k) {
    o.outputNames.push_back(SnapString(recordName(c, inputs + k)));
    BRIDGE_LOG("out_tensor_Name[%d]: %s\n", k, recordName(c, inputs + k));
  }
  for (auto& list : o.lists) list.clear();
  o.word216 = 1;
  if (e->modelName[0] != '\0') o.modelName.assign(e->modelName);
  if (e->performanceMode != kModeUnset) o.performanceMode = e->performanceMode;
  o.modelData = e->modelData;
  o.modelSize = e->modelSize;
  o.word320 = 0;
  o.words328[0] = 0, o.words328[1] = 5;
  o.affinity.assign("HS_AFFINITY_MID");
  o.words416[0] = 5, o.words416[1] = 4;
  o.word424 = 0;
  o.words432[0] = 3, o.words432[1] = 0xFFFFFFFFu;
  BRIDGE_LOG("model size: %d, pEngine: %p\n", e->modelSize, static_cast<void*>(e));
  SnapOptions copy = o;
  if (e->session->table->open(e->session, &copy) != 0) {
    BRIDGE_LOG("Zel_SNAP_Init failed\n");
    // The session that did not open goes too.
    if (const auto destroy =
            reinterpret_cast<platform::DestroySnapSession>(dlsym(e->library, "DestroySnapSession")))
      destroy(e->session);
    freeEngine(e);
  } else {
    op.engine() = e;
  }
  BRIDGE_LOG("Zel_SNAP_Init end\n");
  return kZelNOk;
}

uint32_t Zel_SNAP_Process(const ExternalOp& op) {
  auto* e = static_cast<SnapEngine*>(op.engine());
  if (e == nullptr || e->session == nullptr) return kZelNNoEngine;
  const uint8_t* c = op.container();
  if (!externalRecordsMatch(op)) return kZelNBadArgument;
  const uint32_t inputs = op.inputCount(), outputs = op.outputCount();
  SnapVector<SnapBuffer> in, out;
  for (uint32_t i = 0; i < inputs; ++i) {
    SnapBuffer b;
    b.data = reinterpret_cast<void*>(static_cast<uintptr_t>(op.input(i)->data));
    for (uint32_t k = 0; k < 4; ++k)
      b.shape.push_back(load<int32_t>(record(c, i), kExtRecordShapeAt + 4 * k));
    BRIDGE_LOG("input_buffer[%d]: shape: %d,%d,%d,%d, pvdImgData: %p\n", i, b.shape[0], b.shape[1],
               b.shape[2], b.shape[3], b.data);
    if (!in.push_back(b)) return kZelNNoMemory;
  }
  const int r = e->session->table->execute(e->session, &in, &out);
  if (r != 0) {
    BRIDGE_LOG("Zel_SNAP_Process fail\n");
    return static_cast<uint32_t>(r);
  }
  if (out.empty()) {
    BRIDGE_LOG("outputs is empty\n");
    return kZelNNotLoaded;
  }
  BRIDGE_LOG("pEngine->session_->Execute() outputs size: %d\n", static_cast<int>(out.size()));
  for (uint32_t j = 0; j < outputs; ++j) {
    const uint8_t* rec = record(c, inputs + j);
    BRIDGE_LOG("output[%d].Batch: %d ImgHgt:%d ImgWth:%d ImgChnl:%d \n", j, load<int32_t>(rec, 4),
               load<int32_t>(rec, 8), load<int32_t>(rec, 12), load<int32_t>(rec, 16));
    if (out.size() < j + 1) {
      BRIDGE_LOG("outputs.size() is smaller than need!\n");
      return kZelNBadArgument;
    }
    if (out[j].data == nullptr) {
      BRIDGE_LOG("outputs[i].data is nullptr\n");
      return kZelNNoEngine;
    }
    BRIDGE_LOG("snap memory outputs[%d].data: %p \n", j, out[j].data);
    BRIDGE_LOG("outputs[%d] shape: %d====\n", j, static_cast<int>(out[j].shape.size()));
    const Tensor* t = op.output(j);
    uint64_t elements = 1;
    for (const int32_t s : out[j].shape) {
      BRIDGE_LOG("%d\n", s);
      elements *= static_cast<uint64_t>(s < 1 ? 1 : s);
    }
    const uint64_t bytes = elements * (t->dataType & 15);
    // The SDK's answer must fit the engine's tensor.
    const uint64_t capacity = uint64_t{t->n} * t->c * t->h * t->w * (t->dataType & 15);
    if (t->data == 0 || bytes > capacity) return kZelNBadArgument;
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(t->data)), out[j].data, bytes);
  }
  BRIDGE_LOG("Zel_SNAP_Process end\n");
  return kZelNOk;
}

uint32_t Zel_SNAP_Uninit(const ExternalOp& op) {
  BRIDGE_LOG("Zel_SNAP_Uninit start\n");
  if (auto* e = static_cast<SnapEngine*>(op.engine())) {
    if (e->session != nullptr) e->session->table->close(e->session);
    const auto destroy =
        e->library == nullptr
            ? nullptr
            : reinterpret_cast<platform::DestroySnapSession>(dlsym(e->library, "DestroySnapSession"));
    if (destroy != nullptr) {
      destroy(e->session);
      e->session = nullptr;
      BRIDGE_LOG("DestroySnapSession called.\n");
    }
    void* library = e->library;
    e->library = nullptr;
    freeEngine(e);
    if (library != nullptr) {
      dlclose(library);
      BRIDGE_LOG("Zel_SNAP_dlclose end\n");
    }
    op.engine() = nullptr;
  }
  BRIDGE_LOG("Zel_SNAP_Uninit end\n");
  return kZelNOk;
}

}  // namespace vorta::ovra
