// The QNN bridge: the op's model runs through the HTP wrapper library, opened at run time, with one
// HtpTensor record per input and output.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "ovra/format/block.h"
#include "ovra/format/codes.h"
#include "ovra/format/tensor.h"
#include "ovra/offload/bridges.h"
#include "ovra/offload/external_container.h"
#include "runtime/platform/htp.h"

namespace vorta::ovra {
namespace {

// RTLD_NOW resolves undefined functions while the library opens, so an unresolved one fails in
// dlopen and not in the middle of a run. RTLD_GLOBAL offers the library's symbols to libraries
// opened later.
constexpr int kOpenFlags = RTLD_NOW | RTLD_GLOBAL;
// A variant of 1 selects init, process and uninit. Any other value, including the 0 that calloc
// leaves when there are no options, selects the Alt entries.
constexpr uint32_t kPlainFamily = 1;

using HtpInit = uint32_t (*)(void** handle, uint32_t reserved, const void* blob, uint32_t size,
                             uint32_t contexts);
using HtpProcess = uint32_t (*)(void* handle, HtpTensor* inputs, uint32_t nInputs, HtpTensor* outputs,
                                uint32_t nOutputs, uint32_t context, uint32_t contexts);
using HtpUninit = uint32_t (*)(void** handle, uint32_t contexts);

// The struct and its HtpTensor arrays share one calloc block, so a single free releases them. A
// null context means that no session is running.
struct QnnEngine {
  void* library;
  void* context;
  uint32_t variant;
  HtpInit initAlt;
  HtpProcess processAlt;
  HtpUninit uninitAlt;
  HtpInit init;
  HtpProcess process;
  HtpUninit uninit;
  uint32_t inputCount;
  uint32_t outputCount;
  HtpTensor* inputs;
  HtpTensor* outputs;
};

template <class F>
F entry(void* library, const char* name) {
  return reinterpret_cast<F>(dlsym(library, name));
}

// Height, width and channels from a container record; the element-size field starts as its type word.
void fromRecord(HtpTensor& t, const uint8_t* record) {
  t.rows = load<uint32_t>(record, kExtRecordShapeAt + 4);
  t.columns = load<uint32_t>(record, kExtRecordShapeAt + 8);
  t.channels = load<uint32_t>(record, kExtRecordShapeAt + 12);
  t.elementSize = load<uint32_t>(record, kExtRecordTypeAt);
}

// The engine's own tensor: element size by its type, byte size over its batch, its host data.
bool fromTensor(HtpTensor& t, const Tensor* tensor) {
  if (tensor == nullptr || tensor->data == 0) return false;
  t.elementSize = tensor->dataType & 15;
  // The uint64_t first factor carries the product in 64 bits from left to right. With n 1, element
  // size 2 and a 224 x 224 x 3 shape it is 301056. The shape must already have been set by
  // fromRecord.
  t.byteSize = uint64_t{tensor->n} * t.elementSize * t.rows * t.columns * t.channels;
  t.data = reinterpret_cast<void*>(static_cast<uintptr_t>(tensor->data));
  return true;
}

}  // namespace

uint32_t Zel_QNN_Init(const ExternalOp& op, const uint32_t* options) {
  // Cleared before the checks, so that an early error return leaves no stale pointer for Process
  // or Uninit to use.
  op.engine() = nullptr;
  const uint8_t* c = op.container();
  const uint32_t size = op.containerSize();
  if (!externalRecordsMatch(op)) return kZelNBadArgument;
  const uint32_t inputs = op.inputCount(), outputs = op.outputCount();
  auto* e =
      static_cast<QnnEngine*>(std::calloc(1, sizeof(QnnEngine) + (inputs + outputs) * sizeof(HtpTensor)));
  if (e == nullptr) return kZelNNoMemory;
  e->inputCount = inputs;
  e->outputCount = outputs;
  e->inputs = reinterpret_cast<HtpTensor*>(e + 1);
  e->outputs = e->inputs + inputs;
  // The outputs follow the inputs in memory and in the container, so one loop through e->inputs
  // fills both: with 2 inputs, k = 2 lands on outputs[0].
  for (uint32_t k = 0; k < inputs + outputs; ++k)
    fromRecord(e->inputs[k], c + kExtRecordsAt + k * kExtRecordSize);
  if (const uint32_t* o = externalOptions(options)) e->variant = o[1];
  e->library = dlopen("libmorvane_qnnhtp.so", kOpenFlags);
  BRIDGE_LOG(e->library != nullptr ? "dlopen libmorvane_qnnhtp.so successfully.\n"
                                   : "dlopen libmorvane_qnnhtp.so failed.\n");
  if (e->library != nullptr) {
    e->initAlt = entry<HtpInit>(e->library, ZEL_HTP_INIT_ALT_SYMBOL);
    e->processAlt = entry<HtpProcess>(e->library, ZEL_HTP_PROCESS_ALT_SYMBOL);
    e->uninitAlt = entry<HtpUninit>(e->library, ZEL_HTP_UNINIT_ALT_SYMBOL);
    e->init = entry<HtpInit>(e->library, ZEL_HTP_INIT_SYMBOL);
    e->process = entry<HtpProcess>(e->library, ZEL_HTP_PROCESS_WITH_DSP_SYMBOL);
    e->uninit = entry<HtpUninit>(e->library, ZEL_HTP_UNINIT_SYMBOL);
  }
  // Both init entries must resolve, whichever one the variant needs. Otherwise the engine pointer
  // stays null, the result is still kZelNOk, and the absence shows up as kZelNNoEngine from
  // Zel_QNN_Process.
  if (e->init != nullptr && e->initAlt != nullptr) {
    const HtpInit init = e->variant == kPlainFamily ? e->init : e->initAlt;
    const uint32_t dataOffset = load<uint32_t>(c, kExtDataOffsetAt);
    const uint32_t r = init(&e->context, 0, c + dataOffset, size - dataOffset, 1);
    // A failed init keeps the engine but nulls its context: Process then refuses to run, while
    // Uninit can still close the library and free the block.
    if (r != 0) e->context = nullptr;
    BRIDGE_LOG("QNN init return: %d\n", r);
    op.engine() = e;
  } else {
    if (e->library != nullptr) dlclose(e->library);
    std::free(e);
  }
  BRIDGE_LOG("Zel_QNN_Init end\n");
  return kZelNOk;
}

uint32_t Zel_QNN_Process(const ExternalOp& op) {
  auto* e = static_cast<QnnEngine*>(op.engine());
  // An engine whose session did not start has nothing to run the model with.
  if (e == nullptr || e->context == nullptr) return kZelNNoEngine;
  // Addresses and sizes are read again on each run, because a tensor's data or batch may have
  // changed since the last one.
  for (uint32_t i = 0; i < e->inputCount; ++i)
    if (!fromTensor(e->inputs[i], op.input(i))) return kZelNNotLoaded;
  for (uint32_t j = 0; j < e->outputCount; ++j)
    if (!fromTensor(e->outputs[j], op.output(j))) return kZelNNotLoaded;
  uint32_t r = kZelNNoBackend;
  if (e->process != nullptr && e->processAlt != nullptr) {
    const HtpProcess process = e->variant == kPlainFamily ? e->process : e->processAlt;
    r = process(e->context, e->inputs, e->inputCount, e->outputs, e->outputCount, 0, 1);
  }
  BRIDGE_LOG("Zel_QNN_Process ret: %d\n", r);
  return r;
}

uint32_t Zel_QNN_Uninit(const ExternalOp& op) {
  BRIDGE_LOG("Zel_QNN_Uninit start\n");
  if (auto* e = static_cast<QnnEngine*>(op.engine())) {
    // The session must end before dlclose, since the uninit function lives in that library. The
    // library is not null here, because Init stores an engine only after resolving its symbols.
    if (e->uninit != nullptr && e->uninitAlt != nullptr && e->context != nullptr)
      (e->variant == kPlainFamily ? e->uninit : e->uninitAlt)(&e->context, 1);
    dlclose(e->library);
    BRIDGE_LOG("Zel_QNN_dlclose end\n");
    std::free(e);
    op.engine() = nullptr;
  }
  BRIDGE_LOG("Zel_QNN_Uninit end\n");
  return kZelNOk;
}

}  // namespace vorta::ovra
