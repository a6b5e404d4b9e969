// The VPU stream, looped back: requests of the three algorithms carry their buffers as share
// descriptors, which the "VPU" maps for the length of the run. Load checks that the net loads; a
// forward runs the block it is sent on a private CPU net and writes its result into the request
// copy; a query answers an output's dims or the version.

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "loop_net.h"
#include "ovra/engine/graph.h"
#include "ovra/format/block.h"
#include "ovra/format/codes.h"
#include "ovra/format/layer_object.h"
#include "ovra/format/lists.h"
#include "ovra/format/net_header.h"
#include "runtime/platform/vpu.h"
#include "system/failure_switch.h"

namespace {

using namespace vorta::platform;
using vorta::loopback::LoopNet;
using vorta::ovra::load;
using vorta::ovra::store;
using vorta::standin::injectedFailure;

// The request records as the VPU's side lays them out, apart from the engine's constants, so that an
// offset the engine gets wrong fails here: the run request's counts and status, the info request's
// query code, answer and answered count.
constexpr uint32_t kRunInputCountAt = 480, kRunOutputCountAt = 484, kRunStatusAt = 488;
constexpr uint32_t kQueryCodeAt = 24, kQueryIndexAt = 26, kAnswerAt = 28, kAnswerCountAt = 56;

enum class Algorithm { kLoad, kForward, kGetInfo };
struct AlgorithmRow {
  const char* name;
  Algorithm algorithm;
  uint32_t propertySize;
};
constexpr AlgorithmRow kAlgorithms[] = {
    {"vpu_lib_ovra_load", Algorithm::kLoad, 96},
    {"vpu_lib_ovra_forward", Algorithm::kForward, 512},
    {"vpu_lib_ovra_getinfo", Algorithm::kGetInfo, 80},
};
constexpr uint8_t kVersion[16] = {'O', 'v', 'r', 'a', ' ', 'V', 'P', 'U', ' ', 'l', 'o', 'o', 'p', 0, 1, 2};
constexpr uint32_t kMissingBuffer = 7;

// One mapped buffer of a request, unmapped with it.
struct Mapping {
  void* address = MAP_FAILED;
  size_t length = 0;
  Mapping(int fd, size_t size) : length(size) {
    address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, length);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  uint8_t* bytes() const { return address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address); }
};

struct LoopRequest {
  VpuRequest base;
  const AlgorithmRow* algorithm;
  std::vector<VpuBufferRecord> buffers;
  std::vector<uint8_t> property;
  bool extra = false;
  bool done = false;
};

LoopRequest* self(VpuRequest* r) { return reinterpret_cast<LoopRequest*>(r); }

void addBuffer(VpuRequest* r, const VpuBufferRecord* b) {
  if (b != nullptr) self(r)->buffers.push_back(*b);
}
bool setProperty(VpuRequest* r, const void* block, uint32_t size) {
  if (block == nullptr || size != self(r)->algorithm->propertySize) return false;
  self(r)->property.assign(static_cast<const uint8_t*>(block), static_cast<const uint8_t*>(block) + size);
  return true;
}
bool setExtraParam(VpuRequest* r, const VpuExtraParam* extra) {
  self(r)->extra =
      extra != nullptr && extra->bytes[0] == 0xFF && extra->bytes[1] == 100 && extra->bytes[16] == 0xFF;
  return self(r)->extra;
}
constexpr VpuRequestTable kRequestTable = {{}, addBuffer, setProperty, setExtraParam};

// The request's buffers by port, mapped.
std::map<uint32_t, std::unique_ptr<Mapping>> mapPorts(const LoopRequest& r) {
  std::map<uint32_t, std::unique_ptr<Mapping>> ports;
  for (const VpuBufferRecord& b : r.buffers) {
    if (b.one != 1 || b.size == 0 || b.size != b.size2 || b.size != b.size3) continue;
    auto m = std::make_unique<Mapping>(static_cast<int>(b.shareFd), b.size);
    if (m->bytes() != nullptr) ports[b.port] = std::move(m);
  }
  return ports;
}

uint8_t* port(const std::map<uint32_t, std::unique_ptr<Mapping>>& ports, uint32_t p,
              size_t* length = nullptr) {
  const auto it = ports.find(p);
  if (it == ports.end()) return nullptr;
  if (length != nullptr) *length = it->second->length;
  return it->second->bytes();
}

bool runLoad(const LoopRequest& r) {
  const auto ports = mapPorts(r);
  size_t netLength = 0, paramLength = 0;
  uint8_t* net = port(ports, kVpuPortNet, &netLength);
  uint8_t* param = port(ports, kVpuPortParam, &paramLength);
  if (net == nullptr || param == nullptr) return false;
  LoopNet loop;
  return loop.load(net, static_cast<uint32_t>(netLength), param, static_cast<uint32_t>(paramLength)) == 0;
}

uint32_t forward(const std::map<uint32_t, std::unique_ptr<Mapping>>& ports, const uint8_t* request) {
  size_t netLength = 0, paramLength = 0;
  uint8_t* net = port(ports, kVpuPortNet, &netLength);
  uint8_t* param = port(ports, kVpuPortParam, &paramLength);
  if (net == nullptr || param == nullptr) return kMissingBuffer;
  LoopNet loop;
  if (const uint32_t r =
          loop.load(net, static_cast<uint32_t>(netLength), param, static_cast<uint32_t>(paramLength)))
    return r;
  const uint32_t inputs = load<uint32_t>(request, kRunInputCountAt),
                 outputs = load<uint32_t>(request, kRunOutputCountAt);
  if (inputs != loop.inputCount() || outputs != loop.outputCount() || inputs > 8 || outputs > 8) return 2;
  void* in[8];
  void* out[8];
  for (uint32_t i = 0; i < inputs; ++i) {
    size_t length = 0;
    in[i] = port(ports, kVpuPortInputs + i, &length);
    if (in[i] == nullptr || length < loop.inputBytes(i)) return kMissingBuffer;
  }
  for (uint32_t j = 0; j < outputs; ++j) {
    size_t length = 0;
    out[j] = port(ports, kVpuPortOutputs + j, &length);
    if (out[j] == nullptr || length < loop.outputBytes(j)) return kMissingBuffer;
  }
  return loop.run(in, out);
}

bool runForward(const LoopRequest& r) {
  const auto ports = mapPorts(r);
  uint8_t* request = port(ports, kVpuPortRequest);
  if (request == nullptr) return false;
  store<uint32_t>(request, kRunStatusAt, forward(ports, request));
  return true;
}

// The dims of an output by shape inference over a copy of the block: a query sends no parameters.
uint32_t outputDims(const uint8_t* net, size_t length, uint32_t index, uint32_t* dims) {
  using namespace vorta::ovra;
  std::vector<uint64_t> copy(length / 8 + 1);
  std::memcpy(copy.data(), net, length);
  auto* block = reinterpret_cast<Net*>(copy.data());
  if (length < sizeof(NetHeader) || header(block)->blockSize > length ||
      index >= header(block)->outputs.count || mf_ZelN_InferShapes(block) != 0)
    return 0;
  const LayerIo& io = *at<LayerIo>(block, arrayData(block, header(block)->outputs)[index]);
  uint32_t k = 5;
  while (k >= 2 && io.dims[k - 1] < 2) --k;
  std::memcpy(dims, io.dims, 4 * k);
  return k;
}

bool runGetInfo(const LoopRequest& r) {
  const auto ports = mapPorts(r);
  uint8_t* request = port(ports, 1);
  if (request == nullptr) request = port(ports, 0);
  if (request == nullptr) return false;
  if (request[kQueryCodeAt] == 20) {
    std::memcpy(request + kAnswerAt, kVersion, sizeof(kVersion));
    store<uint32_t>(request, kAnswerCountAt, 0);
    return true;
  }
  size_t length = 0;
  const uint8_t* net = port(ports, 0, &length);
  if (request[kQueryCodeAt] != 28 || net == nullptr) return false;
  uint32_t dims[5];
  const uint32_t count = outputDims(net, length, request[kQueryIndexAt], dims);
  std::memcpy(request + kAnswerAt, dims, 4 * count);
  store<uint32_t>(request, kAnswerCountAt, count);
  return true;
}

struct LoopStream {
  VpuStream base;
};

void* getAlgo(VpuStream*, const char* name) {
  for (const AlgorithmRow& a : kAlgorithms)
    if (name != nullptr && std::strcmp(name, a.name) == 0) return const_cast<AlgorithmRow*>(&a);
  return nullptr;
}
VpuRequest* acquire(VpuStream*, void* algo, uint32_t) {
  if (algo == nullptr) return nullptr;
  auto* r = new LoopRequest{};
  r->base.table = &kRequestTable;
  r->algorithm = static_cast<const AlgorithmRow*>(algo);
  return &r->base;
}
void release(VpuStream*, VpuRequest* r) { delete self(r); }
bool runRequest(VpuStream*, VpuRequest* request, uint32_t one) {
  LoopRequest& r = *self(request);
  if (one != 1 || !r.extra || r.property.empty()) return false;
  const char* names[] = {"load", "forward", "getinfo"};
  if (injectedFailure(names[static_cast<int>(r.algorithm->algorithm)])) return false;
  switch (r.algorithm->algorithm) {
    case Algorithm::kLoad: r.done = runLoad(r); break;
    case Algorithm::kForward: r.done = runForward(r); break;
    case Algorithm::kGetInfo: r.done = runGetInfo(r); break;
  }
  return true;
}
bool waitRequest(VpuStream*, VpuRequest* request) { return self(request)->done; }
void destroy(VpuStream* s) { delete reinterpret_cast<LoopStream*>(s); }

constexpr VpuStreamTable kStreamTable = {getAlgo, acquire, release, {}, runRequest, waitRequest, {}, destroy};

VpuStream* createInstance() {
  if (injectedFailure("createInstance")) return nullptr;
  auto* s = new LoopStream{};
  s->base.table = &kStreamTable;
  return &s->base;
}

}  // namespace

// VpuStream::createInstance() and getVPUVersion(), under their C++ names.
extern "C" __attribute__((visibility("default"))) VpuStream* vpu_create_instance() __asm__(
    "_ZN9VpuStream14createInstanceEv");
extern "C" VpuStream* vpu_create_instance() { return createInstance(); }
extern "C" __attribute__((visibility("default"))) uint32_t vpu_version() __asm__("_Z13getVPUVersionv");
extern "C" uint32_t vpu_version() { return 0x00010002; }
