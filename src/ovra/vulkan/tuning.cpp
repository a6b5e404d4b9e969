#include "ovra/vulkan/tuning.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ovra/format/codes.h"
#include "ovra/vulkan/context.h"
#include "ovra/vulkan/entry_points.h"
#include "ovra/vulkan/half.h"
#include "ovra/vulkan/runtime.h"

namespace vorta::ovra::vk {
namespace {

constexpr uint32_t kToolContext = 1;
constexpr uint32_t kRetimes = 3;

// Per candidate name, whole entries of n + 10 words: the n constants and the requested global size
// (the key), the chosen local size, the chosen global size and the chosen candidate's index.
struct TuneCache {
  std::map<std::string, std::vector<uint32_t>> entries;
  double total = 0.0;
};
TuneCache& cache() {
  static TuneCache c;
  return c;
}

constexpr uint32_t kEntryTail = 10;

// The entry of `list` whose key is `key`, or null.
const uint32_t* findEntry(const std::vector<uint32_t>& list, const std::vector<uint32_t>& key) {
  const size_t size = key.size() + kEntryTail - 3;
  for (size_t at = 0; at + size <= list.size(); at += size) {
    if (std::equal(key.begin(), key.end(), list.begin() + static_cast<std::ptrdiff_t>(at)))
      return list.data() + at;
  }
  return nullptr;
}

// One timing: build, time, destroy; kUntimed when the pipeline cannot be built or timed.
double timeConfiguration(std::span<const uint32_t> constants, std::span<Data* const> objects,
                         std::span<const uint32_t> push, const char* name, const uint32_t global[3],
                         const uint32_t local[3], uint32_t dtype) {
  Pipeline* p = createPipeline(constants, objects, static_cast<uint32_t>(push.size()), name, global, local,
                               dtype, kToolContext);
  if (p == nullptr) return kUntimed;
  const double t = timeKernel(p, objects, push);
  destroyPipeline(p);
  return t < 0.0 ? kUntimed : t;
}

}  // namespace

void taggedGlobal(const char* name, const uint32_t requested[3], uint32_t out[3]) {
  struct Tag {
    const char* text;
    int axis;
    uint32_t divisor;
  };
  constexpr Tag kTags[] = {{"w2", 0, 2}, {"h2", 1, 2}, {"c2", 2, 2}, {"w4", 0, 4},
                           {"h4", 1, 4}, {"c4", 2, 4}, {"w8", 0, 8}};
  for (int i = 0; i < 3; ++i) out[i] = requested[i];
  for (const Tag& t : kTags) {
    if (std::strstr(name, t.text) != nullptr) out[t.axis] = (out[t.axis] + t.divisor - 1) / t.divisor;
  }
}

double timeKernel(Pipeline* p, std::span<Data* const> objects, std::span<const uint32_t> push) {
  Context* c = p == nullptr ? nullptr : contextAt(p->context);
  if (c == nullptr) return -1.0;
  const DeviceInfo& d = runtime()->device;
  // A buffer of the context's compute pool, so that it may go to the compute queue whatever the
  // transfer family is; the net's own recording stays untouched.
  VkCommandBufferAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  info.commandPool = c->pool;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  if (vk().vkAllocateCommandBuffers(d.device, &info, &cmd) != VK_SUCCESS) return -1.0;
  std::vector<uint8_t> bytes(push.size() * 4);
  if (!push.empty()) std::memcpy(bytes.data(), push.data(), bytes.size());
  VkResult r = beginCommandBuffer(cmd);
  if (r == VK_SUCCESS) {
    recordAccessBarriers(cmd, objects, false);
    r = endCommandBuffer(cmd);
  }
  if (r == VK_SUCCESS) r = submitWait(d.device, d.computeQueue, cmd, c->fence);
  if (r == VK_SUCCESS) r = beginCommandBuffer(cmd);
  if (r == VK_SUCCESS) {
    resetTimestamps(cmd, c->queries, 0, 2);
    writeTimestamp(cmd, c->queries, 0);
    recordKernel(cmd, *p, bytes);
    writeTimestamp(cmd, c->queries, 1);
    r = endCommandBuffer(cmd);
  }
  if (r == VK_SUCCESS) r = submitWait(d.device, d.computeQueue, cmd, c->fence);
  uint64_t stamps[2] = {};
  if (r == VK_SUCCESS) readTimestamps(d.device, c->queries, 0, stamps);
  vk().vkFreeCommandBuffers(d.device, c->pool, 1, &cmd);
  if (r != VK_SUCCESS) return -1.0;
  const float us = d.timestampPeriod * static_cast<float>(stamps[1] - stamps[0]) / 1000.0f;
  return us;
}

double tuneKernel(std::span<const uint32_t> constants, std::span<Data* const> objects,
                  std::span<const uint32_t> push, std::span<const char* const> candidates, uint32_t local[3],
                  uint32_t global[3], int32_t* chosen, uint32_t dtype) {
  std::vector<uint32_t> key(constants.begin(), constants.end());
  key.insert(key.end(), global, global + 3);
  TuneCache& tc = cache();
  const uint32_t* hit = nullptr;
  size_t hitAt = 0;  // the candidate whose list holds the hit
  for (; hitAt < candidates.size(); ++hitAt) {
    const auto list = tc.entries.find(candidates[hitAt]);
    if (list == tc.entries.end()) continue;
    hit = findEntry(list->second, key);
    if (hit != nullptr) break;
  }
  std::printf("need_tune %d, group_count_xyz %d, %d, %d\n", hit == nullptr ? 1 : 0, global[0], global[1],
              global[2]);
  double best = kUntimed;
  int32_t pick = -1;
  uint32_t bestLocal[3] = {}, bestGlobal[3] = {};
  if (hit != nullptr) {
    const uint32_t* tail = hit + key.size();
    for (int i = 0; i < 3; ++i) bestLocal[i] = tail[i], bestGlobal[i] = tail[3 + i];
    // Entries go to the winner's list, so the list names the kernel. The stored index counts in the
    // list of the call that tuned it; this caller's list may be another, so the pick is the name's
    // place in it.
    pick = static_cast<int32_t>(hitAt);
    for (uint32_t k = 0; k < kRetimes; ++k) {
      best = std::min(
          best, timeConfiguration(constants, objects, push, candidates[hitAt], bestGlobal, bestLocal, dtype));
    }
  } else {
    const uint32_t* limit = runtime()->device.maxComputeWorkGroupSize;
    const uint32_t invocations = runtime()->device.maxComputeWorkGroupInvocations;
    for (size_t i = 0; i < candidates.size(); ++i) {
      uint32_t g[3];
      taggedGlobal(candidates[i], global, g);
      for (uint32_t lx = 1; lx <= limit[0]; lx *= 2)
        for (uint32_t ly = 1; ly <= limit[1]; ly *= 2)
          for (uint32_t lz = 1; lz <= limit[2]; lz *= 2) {
            if (uint64_t{lx} * ly * lz > invocations) continue;
            const uint32_t l[3] = {lx, ly, lz};
            const double t = timeConfiguration(constants, objects, push, candidates[i], g, l, dtype);
            if (t < best) {
              best = t, pick = static_cast<int32_t>(i);
              for (int a = 0; a < 3; ++a) bestLocal[a] = l[a], bestGlobal[a] = g[a];
            }
          }
    }
    if (pick >= 0) {
      std::vector<uint32_t>& list = tc.entries[candidates[static_cast<size_t>(pick)]];
      list.insert(list.end(), key.begin(), key.end());
      list.insert(list.end(), bestLocal, bestLocal + 3);
      list.insert(list.end(), bestGlobal, bestGlobal + 3);
      list.push_back(static_cast<uint32_t>(pick));
    }
  }
  *chosen = pick;
  if (pick < 0) return kUntimed;
  for (int i = 0; i < 3; ++i) local[i] = bestLocal[i], global[i] = bestGlobal[i];
  tc.total += best;
  std::printf(
      "%-32.32s: global work size : %4d, %4d, %4d; local work size : %3d, %3d, %3d, min_duration_us %8.2f, "
      "tune_total_time %8.2f\n",
      candidates[static_cast<size_t>(pick)], global[0], global[1], global[2], local[0], local[1], local[2],
      best, tc.total);
  return best;
}

double tuneTotal() { return cache().total; }

namespace {

// The five dump counters: plain from an image and from a buffer, then the dequantising dump's uint8,
// image and buffer paths.
enum Counter { kPlainImage, kPlainBuffer, kQuantBytes, kQuantImage, kQuantBuffer, kCounters };
uint32_t gCounters[kCounters] = {};

// The object's bytes in a host-visible staging buffer of `elements` four-byte elements, or null: an
// image's first w x h x slices texels, a buffer's first `bufferBytes` bytes.
Data* stage(Data* data, uint32_t elements, VkExtent3D texels, uint64_t bufferBytes) {
  Data* staging = createBuffer(elements, static_cast<uint32_t>(DType::kFloat32));
  if (staging == nullptr) return nullptr;
  const VkCommandBuffer cmd =
      contextAt(kToolContext) != nullptr ? contextAt(kToolContext)->transfer : nullptr;
  if (cmd == nullptr || beginTransfer(kToolContext) != VK_SUCCESS) {
    destroyData(staging);
    return nullptr;
  }
  if (data->isImage()) {
    recordImageToBuffer(staging, data, texels, cmd);
  } else {
    recordBufferCopy(staging, data, bufferBytes, cmd);
  }
  if (submitTransfer(kToolContext) != VK_SUCCESS) {
    destroyData(staging);
    return nullptr;
  }
  return staging;
}

// False, with a line, when the copy that a dump of w x h x slices texels (an image) or of `bytes`
// bytes (a buffer) asks for would reach past the object: the copy would read what the object does not
// own, and the staging buffer, sized from the caller's extent, could not hold it.
bool fitsObject(const Data* data, VkExtent3D texels, uint64_t bytes) {
  if (data->isImage()) {
    if (texels.width <= data->width && texels.height <= data->height && texels.depth <= data->depth)
      return true;
    std::printf("Vulkan dump: %ux%ux%u texels asked of an image of %ux%ux%u.\n", texels.width, texels.height,
                texels.depth, data->width, data->height, data->depth);
    return false;
  }
  if (bytes <= static_cast<uint64_t>(data->byteSize)) return true;
  std::printf("Vulkan dump: %llu bytes asked of a buffer of %lld.\n", static_cast<unsigned long long>(bytes),
              static_cast<long long>(data->byteSize));
  return false;
}

// Writes `count` values through `value` into the counter's file; the counter moves on only for a
// written file.
template <class ValueAt>
void writeDump(Counter counter, const char* name, uint64_t count, ValueAt value) {
  char path[512];
  std::snprintf(path, sizeof path, "./vulkan_dump/%d_%s.txt", gCounters[counter], name);
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::printf("open out file error\n");
    return;
  }
  for (uint64_t i = 0; i < count; ++i) std::fprintf(f, "%.6f\n", value(i));
  std::fclose(f);
  ++gCounters[counter];
}

void dumpPlain(Data* data, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t dtype, const char* name,
               Counter imageCounter, Counter bufferCounter) {
  if (data == nullptr) return;
  const bool image = data->isImage();
  const uint32_t depth = image ? 1 : d;
  const uint64_t elements = uint64_t{slices(c)} * w * h * 4 * depth, bytes = elements * elementSize(dtype);
  const VkExtent3D texels{w, h, slices(c)};
  if (!fitsObject(data, texels, bytes)) return;
  Data* staging = stage(data, static_cast<uint32_t>(elements), texels, bytes);
  if (staging == nullptr) return;
  const void* mapped = mapData(staging);
  const bool half = dtype == static_cast<uint32_t>(DType::kFloat16);
  const auto at = [&](uint64_t e) {
    return half ? floatFromHalf(static_cast<const uint16_t*>(mapped)[e])
                : static_cast<const float*>(mapped)[e];
  };
  // Channel by channel, then slice, row and column.
  const uint64_t plane = uint64_t{w} * h, rows = uint64_t{depth} * h;
  writeDump(image ? imageCounter : bufferCounter, name, uint64_t{c} * rows * w, [&](uint64_t i) {
    const uint64_t ch = i / (rows * w), z = i / plane % depth, y = i / w % h, x = i % w;
    return at(ch / 4 * (4 * plane * depth) + z * (4 * plane) + y * (4 * w) + 4 * x + ch % 4);
  });
  unmapData(staging);
  destroyData(staging);
}

}  // namespace

void dumpTensor(Data* data, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t /*n*/,
                uint32_t /*ignored*/, uint32_t dtype, const char* name) {
  dumpPlain(data, w, h, d, c, dtype, name, kPlainImage, kPlainBuffer);
}

void dumpTensorQuant(Data* data, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t /*n*/,
                     uint32_t /*ignored*/, uint32_t dtype, float scale, int32_t zeroPoint, const char* name) {
  if (dtype != static_cast<uint32_t>(DType::kUint8)) {
    dumpPlain(data, w, h, d, c, dtype, name, kQuantImage, kQuantBuffer);
    return;
  }
  if (data == nullptr) return;
  const uint64_t elements = uint64_t{w} * h * 4 * d * slices(c);
  const VkExtent3D texels{w, h, slices(c)};
  if (!fitsObject(data, texels, elements)) return;
  Data* staging = stage(data, static_cast<uint32_t>(elements), texels, elements);
  if (staging == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(mapData(staging));
  const uint64_t plane = uint64_t{w} * h;
  writeDump(kQuantBytes, name, uint64_t{c} * d * plane, [&](uint64_t i) {
    const uint64_t ch = i / (uint64_t{d} * plane), z = i / plane % d, y = i / w % h, x = i % w;
    const uint8_t v = bytes[(z + ch / 4 * d) * (4 * plane) + (y * w + x) * 4 + ch % 4];
    return static_cast<float>(v - zeroPoint) * scale;
  });
  unmapData(staging);
  destroyData(staging);
}

}  // namespace vorta::ovra::vk
