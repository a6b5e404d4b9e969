#pragma once

#include <cstdio>

// A kernel's report line: the engine's "tag@line: " prefix, then the message as given.
#define OVRA_KERNEL_LOG(...) (std::printf("%s@%d: ", __func__, __LINE__), std::printf(__VA_ARGS__))

// The same line under a tag of the caller's choosing: the routine's own name, where that differs from
// the C++ function that prints it.
#define OVRA_KERNEL_TAG_LOG(tag, ...) (std::printf("%s@%d: ", tag, __LINE__), std::printf(__VA_ARGS__))
