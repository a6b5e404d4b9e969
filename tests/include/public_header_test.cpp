#include <vorta/hdr.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
extern const size_t vorta_c_layout[];
extern const size_t vorta_c_layout_count;
BRHDR_ProgressCallback vorta_c_callback(void);
}

namespace vorta {
namespace {

#define RECORD(type, size)                                 \
  static_assert(sizeof(type) == (size), "size of " #type); \
  static_assert(std::is_standard_layout_v<type> && std::is_trivially_copyable_v<type>, #type " is C");
#define FIELD(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field);
#include "record_layout.h"
#undef RECORD
#undef FIELD

struct LayoutEntry {
  std::string name;
  size_t value;
};

// The table as a C++ compiler lays it out, in the order in which the C side lists it.
std::vector<LayoutEntry> cxxLayout() {
  return {
#define RECORD(type, size) {"sizeof " #type, sizeof(type)},
#define FIELD(type, field, offset) {#type "." #field, offsetof(type, field)},
#include "record_layout.h"
#undef RECORD
#undef FIELD
  };
}

TEST(PublicHeader, CAndCxxAgreeOnEveryRecord) {
  const std::vector<LayoutEntry> cxx = cxxLayout();
  ASSERT_EQ(vorta_c_layout_count, cxx.size());
  for (size_t i = 0; i < cxx.size(); ++i) EXPECT_EQ(vorta_c_layout[i], cxx[i].value) << cxx[i].name;
}

// A callback compiled as C is called through the library's type with its 64-bit result intact.
TEST(PublicHeader, CallbackCompiledAsCIsCallable) {
  BRHDR_ProgressCallback callback = vorta_c_callback();
  int user = 0;
  EXPECT_EQ(callback(0, 0, &user), ZEL_VORTA_HDR_OK);
  EXPECT_EQ(callback(0, 0, nullptr), ZEL_VORTA_HDR_ERR_CANCELLED);
  static_assert(sizeof(long) == 8, "the interface is laid out for LP64");
}

}  // namespace
}  // namespace vorta
