#pragma once

#include <cstdio>

// A kernel's report line: the engine's "tag@line: " prefix, then the message as given.
#define OVRA_KERNEL_LOG(...) (std::printf("%s@%d: ", __func__, __LINE__), std::printf(__VA_ARGS__))
