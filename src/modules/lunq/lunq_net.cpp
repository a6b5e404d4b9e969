// The net wrapper: builds an Ovra net from the library's blobs or from model files, and binds the
// caller's buffers with the types, layouts and normalisation its tensor descriptions ask for.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "modules/lunq/lunq_context.h"
#include "ovra/format/codes.h"
#include "runtime/platform/device_path.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::lunq {
namespace {

using ovra::typecode::kFloat32;
using ovra::typecode::kUint8;
constexpr uint32_t kPlanar = 0;
constexpr uint32_t kNhwc = 4;
constexpr uint32_t kUnitExtents[4] = {1, 1, 1, 1};
constexpr size_t kMaxPath = 255;

// The model file's path on the device, or an empty string for a name that is too long or would leave
// the folder.
std::string modelPath(const char* name) {
  const std::string n = name;
  if (n.empty() || n.find('/') != std::string::npos || n == "." || n == "..") return {};
  char path[kMaxPath + 1];
  const int length = std::snprintf(path, sizeof(path), "/sdcard/matting_model/%s", name);
  return length < 0 || static_cast<size_t>(length) > kMaxPath ? std::string() : platform::devicePath(path);
}

}  // namespace

uint8_t* allocBytes(void* mm, uint64_t bytes) {
  return bytes == 0 || bytes > INT32_MAX ? nullptr
                                         : static_cast<uint8_t*>(MMemAlloc(mm, static_cast<int32_t>(bytes)));
}

Status readModelFile(void* mm, const char* name, uint8_t** block, uint64_t* size) {
  const std::string path = modelPath(name);
  std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *size = 0;
    return kNoFile;
  }
  std::fseek(f, 0, SEEK_END);
  const long length = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  const uint64_t wanted = *size != 0 ? *size : static_cast<uint64_t>(length < 0 ? 0 : length);
  const uint64_t reading = std::min<uint64_t>(wanted, length < 0 ? 0 : static_cast<uint64_t>(length));
  uint8_t* data = allocBytes(mm, wanted);
  if (data == nullptr) {
    std::fclose(f);
    *size = wanted;
    return kFileNoMemory;
  }
  const size_t got = std::fread(data, 1, reading, f);
  std::fclose(f);
  *size = wanted;
  if (got < reading) {
    MMemFree(mm, data);
    return kShortFile;
  }
  // The engine reads the whole block: what the file lacks is zero, never left over from the heap.
  std::memset(data + got, 0, wanted - got);
  *block = data;
  return kOk;
}

Net::Net(const NetDesc& d, void* memoryManager)
    : netSource_(d.net),
      weightSource_(d.weights),
      netSize_(d.netSize),
      weightSize_(d.weightSize),
      memoryManager_(memoryManager),
      netFromFile_(d.netFromFile),
      weightFromFile_(d.weightFromFile),
      quantizedIo_(d.quantizedIo),
      stateOffsets_(d.stateOffsets),
      outputStateSlots_(d.outputStateSlots) {
  inputCount = d.inputCount, outputCount = d.outputCount;
  inputs = d.inputs, outputs = d.outputs;
}

Net::~Net() = default;

int32_t Net::Load() {
  if (netSource_ == nullptr || weightSource_ == nullptr) return kBadArgument;
  const uint32_t headerSize = ZelN_GetNetHeaderSize();
  if (headerSize == 0) return kBadArgument;
  uint8_t* header = nullptr;
  uint64_t size = headerSize;
  if (netFromFile_ != 0) {
    if (const int32_t s = readModelFile(memoryManager_, static_cast<const char*>(netSource_), &header, &size))
      return s;
  } else {
    if (netSize_ < headerSize) return kBadModel;
    header = allocBytes(memoryManager_, headerSize);
    if (header == nullptr) return kNoMemory;
    std::memcpy(header, netSource_, headerSize);
  }
  const uint32_t blockSize = ZelN_GetNetInfo(header, ZELN_INFO_BLOCK_SIZE);
  const uint32_t paramSize = ZelN_GetNetInfo(header, ZELN_INFO_PARAM_SIZE);
  const uint32_t workspaceSize = ZelN_GetNetInfo(header, ZELN_INFO_WORKSPACE_SIZE);
  MMemFree(memoryManager_, header);
  const auto fetch = [&](uint64_t fromFile, const void* source, uint32_t sourceSize, uint32_t bytes,
                         uint8_t** out) -> int32_t {
    if (fromFile != 0) {
      uint64_t n = bytes;
      return readModelFile(memoryManager_, static_cast<const char*>(source), out, &n);
    }
    *out = allocBytes(memoryManager_, bytes);
    if (*out == nullptr) return kNoMemory;
    const uint32_t copied = std::min(bytes, sourceSize);
    std::memcpy(*out, source, copied);
    std::memset(*out + copied, 0, bytes - copied);
    return kOk;
  };
  if (const int32_t s = fetch(netFromFile_, netSource_, netSize_, blockSize, &netBlock_)) return s;
  if (const int32_t s = fetch(weightFromFile_, weightSource_, weightSize_, paramSize, &paramBlock_)) return s;
  if (workspaceSize != 0) {
    workspace_ = allocBytes(memoryManager_, workspaceSize);
    if (workspace_ == nullptr) return kNoMemory;
  }
  const uint32_t status =
      ZelN_CreateNet(&net_, netBlock_, blockSize, paramBlock_, paramSize, workspace_, workspaceSize, 0);
  if (status != 0) net_ = nullptr;
  return static_cast<int32_t>(status);
}

int32_t Net::Run(const uint8_t* const* in, float* const* out, int32_t layoutMode, const uint32_t (*dims)[5]) {
  if (in == nullptr || out == nullptr) return kBadArgument;
  if (net_ == nullptr) return kNotLoaded;
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::vector<float>> floats;
  for (int32_t i = 0; i < inputCount; ++i) {
    const TensorDesc& t = inputs[i];
    const auto u = static_cast<uint32_t>(i);
    ZelN_SetInputExtents(net_, u, kUnitExtents);
    if (t.rawInput != 0) {
      ZelN_SetInputData(net_, u, const_cast<uint8_t*>(in[i]));
      ZelN_SetInputDataType(net_, u, kUint8);
      ZelN_SetInputLayout(net_, u, kNhwc);
      if (dims != nullptr) ZelN_SetInputDims(net_, u, dims[i]);
      continue;
    }
    if (layoutMode != 0 && layoutMode != 1) return kBadArgument;
    const uint64_t hw = static_cast<uint64_t>(t.height) * t.width;
    const auto sample = [&](uint64_t p, uint32_t c) {
      return static_cast<float>(in[i][layoutMode == 0 ? p * t.channels + c : c * hw + p]);
    };
    if (quantizedIo_ != 0) {
      bytes.emplace_back(t.elements(), 0);
      for (uint32_t c = 0; c < t.channels; ++c)
        for (uint64_t p = 0; p < hw; ++p) {
          const double v = (static_cast<double>(sample(p, c)) - t.mean[c]) / t.scale[c];
          const auto q = saturate_trunc<int64_t>(std::ceil(t.quantZeroPoint + v / t.quantScale - 0.5));
          bytes.back()[c * hw + p] = static_cast<uint8_t>(q);
        }
      ZelN_SetInputData(net_, u, bytes.back().data());
      ZelN_SetInputDataType(net_, u, kUint8);
    } else {
      floats.emplace_back(t.elements(), 0.0f);
      for (uint32_t c = 0; c < t.channels; ++c)
        for (uint64_t p = 0; p < hw; ++p) floats.back()[c * hw + p] = (sample(p, c) - t.mean[c]) / t.scale[c];
      ZelN_SetInputData(net_, u, floats.back().data());
      ZelN_SetInputDataType(net_, u, kFloat32);
    }
    ZelN_SetInputLayout(net_, u, kPlanar);
    if (dims != nullptr) ZelN_SetInputDims(net_, u, dims[i]);
  }
  std::vector<std::vector<uint8_t>> quantOut;
  for (int32_t j = 0; j < outputCount; ++j) {
    const TensorDesc& t = outputs[j];
    const auto u = static_cast<uint32_t>(j);
    ZelN_SetOutputExtents(net_, u, kUnitExtents);
    if (quantizedIo_ != 0) {
      quantOut.emplace_back(t.elements(), 0);
      ZelN_SetOutputData(net_, u, quantOut.back().data());
      ZelN_SetOutputDataType(net_, u, kUint8);
    } else {
      ZelN_SetOutputData(net_, u, out[j]);
      ZelN_SetOutputDataType(net_, u, kFloat32);
    }
    ZelN_SetOutputLayout(net_, u, t.outputNHWC != 0 ? kNhwc : kPlanar);
  }
  const auto status = static_cast<int32_t>(ZelN_Forward(net_, 0));
  if (quantizedIo_ != 0)
    for (int32_t j = 0; j < outputCount; ++j)
      for (uint64_t k = 0; k < outputs[j].elements(); ++k)
        out[j][k] = static_cast<float>((quantOut[j][k] - outputs[j].quantZeroPoint) * outputs[j].quantScale);
  return status;
}

int32_t Net::RunWithState(const uint8_t* const* in, uint8_t* stateIn, uint8_t* stateOut, float* const* out) {
  if (in == nullptr || stateIn == nullptr || stateOut == nullptr || out == nullptr) return kBadArgument;
  if (net_ == nullptr) return kNotLoaded;
  if (inputs.empty() || inputs[0].rawInput == 0 || quantizedIo_ != 0) return kUnsupported;
  // Every state input and output needs its offset; a descriptor with short lists is refused before
  // anything is bound.
  const auto slots = static_cast<int64_t>(stateOffsets_.size());
  if (inputCount - 1 > slots || outputCount < 1 ||
      static_cast<int64_t>(outputStateSlots_.size()) < outputCount - 1)
    return kBadModel;
  for (int32_t j = 0; j + 1 < outputCount; ++j)
    if (outputStateSlots_[j] < 0 || outputStateSlots_[j] >= slots) return kBadModel;
  ZelN_SetInputExtents(net_, 0, kUnitExtents);
  ZelN_SetInputData(net_, 0, const_cast<uint8_t*>(in[0]));
  ZelN_SetInputDataType(net_, 0, kUint8);
  ZelN_SetInputLayout(net_, 0, kNhwc);
  auto* in32 = reinterpret_cast<float*>(stateIn);
  auto* out32 = reinterpret_cast<float*>(stateOut);
  for (int32_t k = 1; k < inputCount; ++k) {
    const auto u = static_cast<uint32_t>(k);
    ZelN_SetInputExtents(net_, u, kUnitExtents);
    ZelN_SetInputData(net_, u, in32 + stateOffsets_[k - 1]);
    ZelN_SetInputDataType(net_, u, kFloat32);
    ZelN_SetInputLayout(net_, u, kPlanar);
  }
  for (int32_t j = 0; j + 1 < outputCount; ++j) {
    const auto u = static_cast<uint32_t>(j);
    ZelN_SetOutputExtents(net_, u, kUnitExtents);
    ZelN_SetOutputData(net_, u, out32 + stateOffsets_[outputStateSlots_[j]]);
    ZelN_SetOutputDataType(net_, u, kFloat32);
    ZelN_SetOutputLayout(net_, u, kPlanar);
  }
  const auto last = static_cast<uint32_t>(outputCount - 1);
  ZelN_SetOutputExtents(net_, last, kUnitExtents);
  ZelN_SetOutputData(net_, last, out[0]);
  ZelN_SetOutputDataType(net_, last, kFloat32);
  ZelN_SetOutputLayout(net_, last, kPlanar);
  return lunqStatusOfOvra(ZelN_Forward(net_, 0));
}

int32_t Net::GetStateSize(uint64_t* bytes) {
  const int32_t n = stateOffsets_.empty() ? 0 : stateOffsets_.back();
  *bytes = 4 * static_cast<uint64_t>(n < 0 ? 0 : n);
  if (n == 0) return kBadModel;
  return kOk;
}

int32_t Net::Release() {
  int32_t status = kOk;
  if (net_ != nullptr) {
    status = static_cast<int32_t>(ZelN_DestroyNet(net_));
    net_ = nullptr;
  }
  for (uint8_t** p : {&netBlock_, &paramBlock_, &workspace_}) {
    MMemFree(memoryManager_, *p);
    *p = nullptr;
  }
  return status;
}

}  // namespace vorta::lunq
