// System properties on Linux: the property a.b.c is the environment variable A_B_C (letters upper
// case, every other character that is no letter or digit an underscore).

#include "runtime/platform/properties.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int __system_property_get(const char* name, char* value) {
  if (!value) return 0;
  value[0] = '\0';
  if (!name) return 0;
  std::string variable(name);
  for (char& c : variable) {
    const auto u = static_cast<unsigned char>(c);
    c = std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
  }
  const char* found = std::getenv(variable.c_str());
  if (!found) return 0;
  const size_t length = std::min(std::strlen(found), size_t{PROP_VALUE_MAX - 1});
  std::memcpy(value, found, length);
  value[length] = '\0';
  return static_cast<int>(length);
}
