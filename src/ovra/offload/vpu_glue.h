#pragma once

#include <cstdint>

// The host side of the MediaTek VPU: its stream and ION libraries, loaded at run time; VPU-visible
// memory over ION (or FastRPC memory where that runtime loaded instead), recorded in a table of 800
// blocks that answers each block's share descriptor and size; cache maintenance; and the three
// stream call sequences that load a net, run a forward and answer a query.

namespace vorta::ovra {

/// 0 when the VPU library and MediaTek's ION library can be opened for reading, else 0xFFFFFFFF.
uint32_t mf_ZelN_VpuProbeLibs();
/// 0 when the three libraries opened and every entry resolved (bit 0 of flags: also the version
/// entry); 0xFFFFFFFF otherwise, with nothing left open.
uint32_t mf_ZelN_VpuLoadLibs(uint32_t flags);
void mf_ZelN_VpuUnloadLibs();

/// VPU-visible memory of `size` bytes, or null; dsp_malloc_req marks the block as a request copy.
void* dsp_malloc(uint32_t size);
void* dsp_malloc_req(uint32_t size);
/// Releases a block of either allocator; null or an unknown address does nothing.
void dsp_free(void* address);

/// Cache maintenance of the block that starts at the address (the registered size counts).
void mf_ZelN_IonFlush(const void* address, uint32_t length);
void mf_ZelN_IonInvalidate(const void* address, uint32_t length);
/// The share descriptor and the requested size of the block that starts at the address; 0 if none.
uint32_t mf_ZelN_IonBlockFd(const void* address);
uint32_t mf_ZelN_IonBlockSize(const void* address);
/// Empties the block table (at exit; the blocks are not released).
void mf_ZelN_IonClearTable();

/// ION primitives: 1 on success, 0 on failure (with the failing step's message).
uint32_t mf_ZelN_IonAlloc(int client, uint32_t size, uint32_t align, bool cached, int* shareFd,
                          void** address);
uint32_t mf_ZelN_IonFree(int client, uint32_t size, int shareFd, void* address);
int mf_ZelN_IonOpenClient();
int mf_ZelN_IonCloseClient(int client);
/// mt_ion_open with the given name, 0 when the entry is missing or fails.
int mf_ZelN_IonOpen(const char* name);

/// The VPU calls; each returns 0 (the outcome is in the request).
uint32_t mf_ZelN_VpuCallLoad(uint8_t* request);
uint32_t mf_ZelN_VpuCallForward(uint8_t* request);
uint32_t mf_ZelN_VpuCallGetInfo(uint8_t* request);

}  // namespace vorta::ovra
