#pragma once

// The multi-frame GPU layer's start-up, memory and teardown: one process-wide context that holds the
// OpenCL runtime and the memory objects of the multi-frame pass. Where the device has no OpenCL the
// context holds no runtime and no memory, and every call still answers 0.

#include <cstdint>

namespace vorta::plev {

struct OclMfContext;

/// Makes a context, starts its runtime and makes it the process-wide one; null only when the context
/// cannot be allocated.
OclMfContext* OclMfInit();
/// Ends the runtime of `context` and frees it; the process-wide context is cleared when it was that
/// one. Each user frees its own context, so two users never free each other's. Returns 0.
int64_t OclMfUnInit(OclMfContext* context);
/// The memory objects of the block merge (block 544, `count` frames) and of the flow for frames of
/// height x width. Returns 0.
int32_t OclMfCreateMem(OclMfContext* context, int32_t count, int32_t height, int32_t width);
/// Releases every memory object of the context. Returns 0.
int32_t OclMfReleaseMem(OclMfContext* context);
/// The memory objects the context holds now.
int32_t OclMfMemCount(const OclMfContext* context);
/// The time of day in microseconds.
int64_t Ocl_getTimeUs();

}  // namespace vorta::plev
