/*
 * Checks that system properties are read from environment variables, both through
 * __system_property_get and through property.
 */
#include "runtime/platform/properties.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vorta::platform {
namespace {

TEST(Properties, ComeFromTheEnvironment) {
  struct Case {
    const char* property;
    const char* variable;
  };
  // Letters become upper case, and dots and hyphens become underscores; digits and existing
  // underscores stay.
  const Case cases[] = {
      {"vendor.morvane.vorta_hdr_forcemode", "VENDOR_MORVANE_VORTA_HDR_FORCEMODE"},
      {"vendor.morvane.vortaHDR.NPUPowerLevel", "VENDOR_MORVANE_VORTAHDR_NPUPOWERLEVEL"},
      {"vendor.morvane.vortahdr_12Workingbuffer", "VENDOR_MORVANE_VORTAHDR_12WORKINGBUFFER"},
      {"ro.product-device", "RO_PRODUCT_DEVICE"},
  };
  for (const Case& c : cases) {
    setenv(c.variable, "2", 1);
    char value[PROP_VALUE_MAX] = "junk";
    // The return value is the length of the text, so "2" gives 1.
    EXPECT_EQ(__system_property_get(c.property, value), 1) << c.property;
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(property(c.property), "2");
    unsetenv(c.variable);
    // Once the variable is gone, the call must also clear the buffer, which still holds "2" from
    // the read above.
    EXPECT_EQ(__system_property_get(c.property, value), 0);
    EXPECT_STREQ(value, "");
  }
}

TEST(Properties, LongValuesAreCut) {
  setenv("VORTA_TEST_LONG", std::string(200, 'v').c_str(), 1);
  char value[PROP_VALUE_MAX];
  // The 200 characters don't fit: the buffer keeps PROP_VALUE_MAX - 1 of them plus the terminating
  // null, and the length returned is that of the cut text.
  EXPECT_EQ(__system_property_get("vorta.test.long", value), PROP_VALUE_MAX - 1);
  EXPECT_EQ(std::string(value), std::string(PROP_VALUE_MAX - 1, 'v'));
  unsetenv("VORTA_TEST_LONG");
  EXPECT_EQ(__system_property_get(nullptr, value), 0);
  EXPECT_EQ(__system_property_get("a.b", nullptr), 0);
}

}  // namespace
}  // namespace vorta::platform
