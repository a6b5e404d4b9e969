/*
 * Picks a kernel binary set from the device's vendor and version text. Both entry points run the
 * same first-match search and differ only in their rule table, so one device can get different
 * sets from the two.
 */
#include "runtime/opencl/binary_set.h"

#include <initializer_list>
#include <span>

#include "runtime/opencl/user.h"

namespace vorta::cl {
namespace {

// A set is chosen when the vendor matches and the version names any of `models`; the first matching
// row wins.
struct SetRule {
  int32_t vendor;
  std::initializer_list<std::string_view> models;
  BinarySet set;
};

bool namesAny(std::string_view version, std::initializer_list<std::string_view> models) {
  for (const std::string_view model : models) {
    // A substring match: the model may stand anywhere in the version text, and case and spacing
    // must agree exactly.
    if (version.find(model) != std::string_view::npos) return true;
  }
  return false;
}

BinarySet choose(std::span<const SetRule> rules, int32_t vendor, std::string_view version) {
  for (const SetRule& rule : rules) {
    if (rule.vendor == vendor && namesAny(version, rule.models)) return rule.set;
  }
  // Reached when no row matches: a Qualcomm version naming no listed model still gets kA, while an
  // Arm one such as "v1.r40p0" gets kNone.
  return vendor == kVendorQualcomm ? BinarySet::kA : BinarySet::kNone;
}

const SetRule kHdrRules[] = {
    {kVendorQualcomm, {"Adreno(TM) 740", "Adreno(TM) 730", "Adreno(TM) C500"}, BinarySet::kA},
    {kVendorQualcomm,
     {"Adreno(TM) 660", "Adreno(TM) 650", "Adreno(TM) 640", "Adreno(TM) 644", "Adreno(TM) 630",
      "Adreno(TM) 620", "Adreno(TM) 618", "Adreno(TM) 616", "Adreno(TM) 615", "Adreno(TM) 612"},
     BinarySet::kB},
    {kVendorArm, {"v1.r38p1"}, BinarySet::kC},
    {kVendorArm, {"v1.r32p1"}, BinarySet::kD},
};

// Not a copy of kHdrRules: "Adreno(TM) 642L" gives kB here but falls through to kA there,
// "Adreno(TM) 644" does the reverse, and Arm "v1.r44p1" gives kC here but kNone there.
const SetRule kPlevRules[] = {
    {kVendorQualcomm, {"Adreno(TM) 740", "Adreno(TM) 730", "Adreno(TM) C500"}, BinarySet::kA},
    {kVendorQualcomm,
     {"Adreno(TM) 660", "Adreno(TM) 642L", "Adreno(TM) 650", "Adreno(TM) 640", "Adreno(TM) 630",
      "Adreno(TM) 620", "Adreno(TM) 618", "Adreno(TM) 616", "Adreno(TM) 615", "Adreno(TM) 612"},
     BinarySet::kB},
    {kVendorArm, {"v1.r38p1"}, BinarySet::kC},
    {kVendorArm, {"v1.r32p1"}, BinarySet::kD},
    {kVendorArm, {"v1.r44p1"}, BinarySet::kC},
};

}  // namespace

BinarySet hdrBinarySet(int32_t vendor, std::string_view version) {
  return choose(kHdrRules, vendor, version);
}

BinarySet plevBinarySet(int32_t vendor, std::string_view version) {
  return choose(kPlevRules, vendor, version);
}

}  // namespace vorta::cl
