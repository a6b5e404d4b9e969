#include "runtime/platform/properties.h"

namespace vorta::platform {

std::string property(const char* name) {
  char value[PROP_VALUE_MAX] = {};
  __system_property_get(name, value);
  return value;
}

}  // namespace vorta::platform
