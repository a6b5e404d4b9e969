#pragma once

// The phone's system properties. On Linux the property a.b.c is the environment variable A_B_C.

#include <string>

extern "C" {

/// The longest value, terminator included.
#define PROP_VALUE_MAX 92

/// Copies the property's value (or "" when unset) into `value`, which holds PROP_VALUE_MAX bytes;
/// returns its length.
int __system_property_get(const char* name, char* value);

}  // extern "C"

namespace vorta::platform {

/// The property's value, "" when unset.
std::string property(const char* name);

}  // namespace vorta::platform
