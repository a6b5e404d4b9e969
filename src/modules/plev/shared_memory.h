#pragma once

// The engine's shared memory: FastRPC blocks that the GPU and the DSP import by descriptor, or heap
// blocks (descriptor 0), chosen by the kind word at the start of the record that plev_ion_init makes.
// Kinds 2 and 3 are the caller's memory: nothing is allocated or freed, the pointer must be set.

#include <cstdint>

namespace vorta::plev {

/// The status of a block that plev_mem_alloc could not give.
inline constexpr int kSharedMemoryFailed = -1;

/// Makes the record (kind 1, FastRPC memory) in *record; 0.
int plev_ion_init(void** record);
/// Frees the record; 0.
int plev_ion_uninit(void* record);
/// A block of size bytes into *ptr and its descriptor into *fd; -1 when size is 0 or no block is
/// there afterwards.
int plev_mem_alloc(const int32_t* memtype, int32_t size, void** ptr, int32_t* fd);
/// Gives back a block of plev_mem_alloc; 0.
int plev_mem_free(const int32_t* memtype, int32_t size, void* ptr);

/// Prints the engine's build configuration, a line each, to standard output and the log.
void print_build_config();

}  // namespace vorta::plev
