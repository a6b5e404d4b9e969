#pragma once

// The ION stand-in's own entries, which libion_mtk.so calls.

#include <sys/types.h>

#include <cstddef>

extern "C" {
/// A new client descriptor, or -1.
int vorta_ion_open_client();
/// A new buffer of `length` bytes with one reference from a new handle of the client; 0 or -1.
int vorta_ion_alloc(int client, size_t length, int* handle);
/// 0 when the client holds the handle.
int vorta_ion_check(int client, int handle);
}
