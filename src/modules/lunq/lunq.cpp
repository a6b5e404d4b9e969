// Lunq's context: creation from the model's descriptor, its nets and the work buffers of its kind,
// and release.

#include "modules/lunq/lunq.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "modules/lunq/lunq_context.h"
#include "modules/module_version.h"
#include "runtime/platform/memory_manager.h"

namespace vorta {
namespace {

using namespace lunq;

// The numeric fields and the build date are repeated inside the version text, so they have to
// change together.
constexpr LunqVersion kVersion = {3,
                                  2,
                                  125235105,
                                  30,
                                  "Morvane_Lunq_3.2.125235105.30_B3111 (Aug 23 2023 09:17:04)",
                                  "08/23/2023",
                                  kModuleCopyright};

constexpr uint32_t kGrayCode = 0x701;
constexpr int32_t kEngineModelLimit = 8000;  // backend kind 0 means an Ovra net below this id

// Copies the model's descriptor into the context and builds its nets without loading them. An
// unregistered id or a failing descriptor returns before netCount is written, and create() turns a
// zero count into kLunqModelNotAvailable.
void setup(Context& c, void* mm, int32_t modelId) {
  c.modelId = modelId;
  c.memoryManager = mm;
  ModelDesc desc;
  const DescriptorFn fn = registryLookup(modelId);
  if (fn == nullptr || fn(&desc) == nullptr) return;
  c.kind = desc.kind, c.netCount = desc.netCount;
  c.inHeight = desc.inHeight, c.inWidth = desc.inWidth;
  c.maskHeight = desc.maskHeight, c.maskWidth = desc.maskWidth, c.maskChannels = desc.maskChannels;
  c.stateInitMode = desc.stateInitMode, c.singleChannel = desc.singleChannel;
  for (int32_t i = 0; i < c.netCount && i < kMaxNets; ++i) {
    const NetDesc& n = desc.nets[i];
    // An unsupported entry still takes a slot, so net indices match the descriptor and create()
    // can refuse the model. Backend kind 0 gets a net for id 169, but a null slot for id 8000.
    if (n.backendKind == 1 || (n.backendKind == 0 && modelId < kEngineModelLimit))
      c.nets.push_back(std::make_unique<Net>(n, mm));
    else
      c.nets.push_back(nullptr);
  }
}

// Clears what is carried from one image to the next. With kStateFromNetValues it also refills
// initStateIn, which must be allocated by then because it is written without a null check.
void resetState(Context& c) {
  const int64_t plane = static_cast<int64_t>(c.inHeight) * c.inWidth;
  if (c.priorMask != nullptr) std::memset(c.priorMask, 0, plane);
  if (c.prevImage != nullptr) std::memset(c.prevImage, 0, plane * 3);
  if (c.stateInitMode == kStateFromNetValues) {
    std::vector<int32_t> bounds;
    std::vector<uint32_t> values;
    // A failed query leaves initStateIn as it was, which is all zero when create() calls this.
    if (c.nets[0]->GetStateOffsets(&bounds) != 0 || c.nets[0]->GetStateInitValues(&values) != 0) return;
    // Value i fills the bytes from bounds[i] up to bounds[i + 1], so n values need n + 1 bounds.
    // Bounds 0, 16, 48 with values 1, 2 set bytes 0 to 15 to 1 and bytes 16 to 47 to 2. Only the
    // low byte of a value is used.
    for (size_t i = 0; i < values.size() && i + 1 < bounds.size(); ++i)
      std::memset(c.initStateIn + bounds[i], static_cast<uint8_t>(values[i]), bounds[i + 1] - bounds[i]);
  }
}

// Loads the nets, then allocates the buffers that the model's kind needs, stopping at the first
// failure. Whatever was allocated by then stays in the context for releaseAll() to free.
int32_t create(Context& c) {
  if (c.netCount == 0) return kLunqModelNotAvailable;
  // A descriptor entry without a supported backend leaves nothing to run: the model is not available.
  for (const auto& net : c.nets)
    if (net == nullptr) return kLunqModelNotAvailable;
  // Runs after the check of all slots, so nothing is loaded for a model that will be refused, and
  // before the buffers, some of which are sized by asking the net.
  for (const auto& net : c.nets)
    if (const int32_t s = net->Load()) return s;
  void* mm = c.memoryManager;
  const uint64_t plane = static_cast<uint64_t>(c.inHeight) * c.inWidth;
  const auto zeroed = [&](uint64_t bytes) {
    uint8_t* p = allocBytes(mm, bytes);
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
  };
  // kKindTwoPriors is in this list and the next, so it gets both masks.
  if (kindIn(c.kind, {kKindPrior, kKindTwoPriors, kKindPriorGray, kKindMattingPrior, kKindFullSmall}) &&
      (c.priorMask = zeroed(plane)) == nullptr)
    return kNoMemory;
  if (kindIn(c.kind, {kKindPrior2, kKindTwoPriors, kKindPrior2Gray, kKindPrior2Single, kKindMattingAdaptive,
                      kKindMattingRects, kKindRefineRects}) &&
      (c.priorMask2 = zeroed(plane)) == nullptr)
    return kNoMemory;
  if (kindIn(c.kind, {kKindGray, kKindPrior2Gray, kKindPriorGray})) {
    // The plane is packed, with a pitch equal to the width. It is stored in grayImage, through
    // which releaseAll() finds and frees it.
    uint8_t* gray = zeroed(plane);
    if (gray == nullptr) return kNoMemory;
    c.grayImage = {};
    c.grayImage.u32PixelArrayFormat = kGrayCode, c.grayImage.i32Width = c.inWidth,
    c.grayImage.i32Height = c.inHeight;
    c.grayImage.ppu8Plane[0] = gray, c.grayImage.pi32Pitch[0] = c.inWidth;
  }
  if (c.kind == kKindInstances) {
    const NetBase& n = *c.nets[0];
    // Both score buffers are sized from the net's first two outputs, at 4 bytes per float element.
    if (n.outputs.size() < 2) return kBadModel;
    c.outScores1 = reinterpret_cast<float*>(zeroed(4 * n.outputs[1].elements()));
    c.outScores0 = reinterpret_cast<float*>(zeroed(4 * n.outputs[0].elements()));
    if (c.outScores1 == nullptr || c.outScores0 == nullptr) return kNoMemory;
  }
  // A recurrent model gets one in/out pair of state buffers, either initStateIn and initStateOut
  // or stateIn and stateOut, depending on stateInitMode.
  if (c.kind == kKindRecurrent) {
    uint64_t bytes = 0;
    if (c.nets[0]->GetStateSize(&bytes) != 0) return kBadModel;
    if (c.stateInitMode == kStateFromNetValues) {
      if ((c.initStateIn = zeroed(bytes)) == nullptr) return kNoMemory;
      // Has to follow the allocation of initStateIn, which it fills; initStateOut stays zero.
      resetState(c);
      if ((c.initStateOut = zeroed(bytes)) == nullptr) return kNoMemory;
    } else {
      if ((c.stateIn = zeroed(bytes)) == nullptr || (c.stateOut = zeroed(bytes)) == nullptr) return kNoMemory;
    }
  }
  return kOk;
}

// Keeps going when a net fails to release, so the buffers are freed regardless, and returns the
// last nonzero status.
int32_t releaseAll(Context& c) {
  int32_t status = kOk;
  for (const auto& net : c.nets)
    if (net != nullptr)
      if (const int32_t s = net->Release()) status = s;
  void* mm = c.memoryManager;
  for (void* p :
       {static_cast<void*>(c.priorMask), static_cast<void*>(c.priorMask2),
        static_cast<void*>(c.grayImage.ppu8Plane[0]), static_cast<void*>(c.outScores1),
        static_cast<void*>(c.outScores0), static_cast<void*>(c.prevMask), static_cast<void*>(c.prevImage),
        static_cast<void*>(c.stateIn), static_cast<void*>(c.stateOut), static_cast<void*>(c.initStateIn),
        static_cast<void*>(c.initStateOut)})
    MMemFree(mm, p);
  c.priorMask = c.priorMask2 = c.prevMask = c.prevImage = nullptr;
  c.stateIn = c.stateOut = c.initStateIn = c.initStateOut = nullptr;
  c.grayImage.ppu8Plane[0] = nullptr;
  c.outScores0 = c.outScores1 = nullptr;
  return status;
}

}  // namespace

void LUNQ_GetVersion(LunqVersion* version) {
  if (version != nullptr) *version = kVersion;
}

int32_t LUNQ_Init(void* hMemMgr, int32_t modelId, LUNQ_HANDLE* handle) {
  if (handle == nullptr || *handle != nullptr) return kBadArgument;
  if (modelId < 1 || modelId > kMaxModelId) return kBadArgument;
  // The registry must be filled before setup() looks the model up in it.
  LunqRegistryFill();
  auto* c = new Context();
  setup(*c, hMemMgr, modelId);
  const int32_t status = create(*c);
  // The handle is handed out even when create() failed, so that LUNQ_Uninit can free a partly
  // built context; ready tells the two cases apart.
  c->ready = status == kOk;
  *handle = c;
  return status;
}

// The sizes are those setup() copied from the descriptor, and ready is not consulted.
int32_t LUNQ_GetSegWHC(LUNQ_HANDLE handle, uint32_t* width, uint32_t* height, uint32_t* channels) {
  if (handle == nullptr || width == nullptr || height == nullptr || channels == nullptr) return kBadArgument;
  const auto* c = static_cast<const Context*>(handle);
  *width = static_cast<uint32_t>(c->maskWidth);
  *height = static_cast<uint32_t>(c->maskHeight);
  *channels = static_cast<uint32_t>(c->maskChannels);
  return kOk;
}

void LUNQ_Uninit(LUNQ_HANDLE* handle) {
  if (handle == nullptr || *handle == nullptr) return;
  auto* c = static_cast<Context*>(*handle);
  // Must come before the delete, since it reads the nets and buffer pointers out of the context.
  // Its status is dropped.
  releaseAll(*c);
  delete c;
  *handle = nullptr;
}

}  // namespace vorta
