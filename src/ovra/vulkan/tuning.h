#pragma once

// Developer facilities of the Vulkan backend that no engine operation calls: a tuner that times every
// candidate program and work-group size of one kernel on the device and remembers the fastest for the
// rest of the process, and dumps of a device object to a text file, one value per line. Both use the
// command buffers, fence and timestamps of context 1, and must not overlap with that net's recording
// or runs, nor with each other; their state is process-wide and unlocked, for one thread at a time.

#include <cstdint>
#include <span>

#include "ovra/vulkan/data.h"
#include "ovra/vulkan/pipeline.h"

namespace vorta::ovra::vk {

/// The time tuneKernel answers when it has no configuration to report.
inline constexpr double kUntimed = 1.0e8;

/// The requested global size divided for a candidate name by its tags: "w2", "h2", "c2" halve x, y, z,
/// then "w4", "h4", "c4" quarter them and "w8" divides x by eight, each rounding up.
void taggedGlobal(const char* name, const uint32_t requested[3], uint32_t out[3]);

/// Picks the fastest candidate name and power-of-two work-group size for `global` (the requested
/// size), or takes the pick an earlier call made for the same constants and size and times it three
/// times. Returns the smallest time in microseconds and leaves in local, global and *chosen the
/// configuration to build; with nothing built and timed below kUntimed, it returns kUntimed and
/// leaves them unchanged (*chosen -1).
double tuneKernel(std::span<const uint32_t> constants, std::span<Data* const> objects,
                  std::span<const uint32_t> push, std::span<const char* const> candidates, uint32_t local[3],
                  uint32_t global[3], int32_t* chosen, uint32_t dtype);
/// The device time of one run of `pipeline` in microseconds; the objects' barriers go in an earlier
/// submission. Negative when a step fails.
double timeKernel(Pipeline* pipeline, std::span<Data* const> objects, std::span<const uint32_t> push);
/// Microseconds that tuneKernel has reported so far.
double tuneTotal();

/// Writes the values of a tensor of c channels, h rows and w columns (and d slices in buffer storage)
/// to "./vulkan_dump/<counter>_<name>.txt", channel by channel; half data is widened. The batch count
/// `n` and the word after it are not read. An extent that reaches past the object writes nothing.
void dumpTensor(Data* data, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t n, uint32_t ignored,
                uint32_t dtype, const char* name);
/// The same, with uint8 data written dequantised: (value - zeroPoint) x scale.
void dumpTensorQuant(Data* data, uint32_t w, uint32_t h, uint32_t d, uint32_t c, uint32_t n, uint32_t ignored,
                     uint32_t dtype, float scale, int32_t zeroPoint, const char* name);

// The interface by its published names.
inline constexpr auto* mf_ZelN_VkTuneKernel = &tuneKernel;
inline constexpr auto* mf_ZelN_VkTimeKernel = &timeKernel;
inline constexpr auto* mf_ZelN_VkDumpTensor = &dumpTensor;
inline constexpr auto* mf_ZelN_VkDumpTensorQuant = &dumpTensorQuant;

}  // namespace vorta::ovra::vk
