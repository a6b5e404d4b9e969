/*
 * Picks a GPU family string by searching a device's texts for known parts. deviceFamily uses the
 * vendor number to select a rule table and the text to search, firstMatch returns the family of
 * the first rule that fits or the vendor's fallback, and deviceSuffix puts "_arm64" in front. The
 * tables are constant, and where one part is contained in another the row order decides the
 * result, so new rows need the right place.
 */
#include "runtime/opencl/device_family.h"

#include <initializer_list>
#include <span>

namespace vorta::cl {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A family is chosen when the text names `with` (when given) and any of `any`.
struct FamilyRule {
  std::string_view with;
  // The list refers to its elements without owning them; they live as long as the table
  // initialised with them. The tables here have static storage, while a rule copied out of a
  // shorter-lived table would dangle.
  std::initializer_list<std::string_view> any;
  std::string_view family;
};

// Rules are tried from top to bottom and the first hit ends the search, with no preference for a
// longer match. In kNvidia, a name with "GeForce" and "RTX 3080" skips the Tesla and TITAN rows on
// their first word, fails "GTX 1080" and "RTX 3060", and gives "_nvidia_geforce_rtx3080".
std::string_view firstMatch(std::span<const FamilyRule> rules, std::string_view text,
                            std::string_view otherwise) {
  for (const FamilyRule& rule : rules) {
    if (!rule.with.empty() && !has(text, rule.with)) continue;
    for (const std::string_view part : rule.any) {
      if (has(text, part)) return rule.family;
    }
  }
  return otherwise;
}

const FamilyRule kIntel[] = {
    {{}, {"Intel(R) HD Graphics 4600"}, "_intel_hd_4600"},
    {{}, {"Intel(R) HD Graphics 630"}, "_intel_hd_630"},
    {{}, {"Intel(R) UHD Graphics 630"}, "_intel_uhd_630"},
    {{}, {"Intel(R) Iris(R) Xe Graphics"}, "_intel_iris_xe"},
};

const FamilyRule kNvidia[] = {
    {"Tesla", {"V100"}, "_nvidia_tesla_v100"},
    {"TITAN", {"Xp"}, "_nvidia_titan_xp"},
    {"GeForce", {"GTX 1080"}, "_nvidia_geforce_gtx1080"},
    {"GeForce", {"RTX 3060"}, "_nvidia_geforce_rtx3060"},
    {"GeForce", {"RTX 3080"}, "_nvidia_geforce_rtx3080"},
};

const FamilyRule kAmd[] = {{{}, {"gfx1040"}, "_amd_gfx1040"}};

// The three broad rows must stay last. "Adreno(TM) 702" also contains "Adreno(TM) 7", so with that
// row first it would get "_qc_adreno_730" and not "_qc_adreno_702".
const FamilyRule kQualcomm[] = {
    {{}, {"Adreno(TM) 730", "Adreno(TM) C500"}, "_qc_adreno_730"},
    {{}, {"Adreno(TM) 702"}, "_qc_adreno_702"},
    {{},
     {"Adreno(TM) 660", "Adreno(TM) 650", "Adreno(TM) 640", "Adreno(TM) 630", "Adreno(TM) 620",
      "Adreno(TM) 619", "Adreno(TM) 618", "Adreno(TM) 616", "Adreno(TM) 615", "Adreno(TM) 612",
      "Adreno(TM) 610", "Adreno(TM) 642L"},
     "_qc_adreno_640"},
    {{}, {"Adreno(TM) 540", "Adreno(TM) 509", "Adreno(TM) 506", "Adreno(TM) 505"}, "_qc_adreno_509"},
    {{}, {"Adreno(TM) 7"}, "_qc_adreno_730"},
    {{}, {"Adreno(TM) 6"}, "_qc_adreno_640"},
    {{}, {"Adreno(TM) 5"}, "_qc_adreno_540"},
};

// "Mali-G710" contains "Mali-G71", so the valhall row has to stand above the bifrost one.
const FamilyRule kMali[] = {
    {{}, {"Mali-TTUX_B", "Mali-G715-Immortalis"}, "_mali_turse"},
    {{},
     {"Mali-G710", "Mali-G78", "Mali-G77", "Mali-G610", "Mali-G68", "Mali-G57", "Mali-TNAX"},
     "_mali_valhall"},
    {{},
     {"Mali-G76", "Mali-G72", "Mali-G71", "Mali-G52", "Mali-G51", "Mali-G31", "Mali-TDVX"},
     "_mali_bifrost"},
    {{},
     {"Mali-T880", "Mali-T860", "Mali-T830", "Mali-T820", "Mali-T760", "Mali-T720", "Mali-T628"},
     "_mali_midgard"},
};

const FamilyRule kMaliDriver[] = {
    {{}, {"v1.r38p"}, "_r38p1"},  {{}, {"v1.r34p0"}, "_r34p0"}, {{}, {"v1.r32p1"}, "_r32p1"},
    {{}, {"v1.r32p0"}, "_r32p0"}, {{}, {"v1.r28p0"}, "_r28p0"}, {{}, {"v1.r27p0"}, "_r27p0"},
    {{}, {"v1.r26p0"}, "_r26p0"}, {{}, {"v1.r25p1"}, "_r25p1"}, {{}, {"v1.r23p0"}, "_r23p0"},
    {{}, {"v1.r21p0"}, "_r21p0"}, {{}, {"v1.r20p0"}, "_r20p0"}, {{}, {"v1.r19p0"}, "_r19p0"},
    {{}, {"v1.r18p0"}, "_r18p0"}, {{}, {"v1.r16p0"}, "_r16p0"}, {{}, {"v1.r7p0"}, "_r7p0"},
    {{}, {"v1.r14p0"}, "_r14p0"},
};

const FamilyRule kPowerVr[] = {
    {"PowerVR", {"GM9446"}, "_powervr_rogue_gm9446"},     {"PowerVR", {"GE8300"}, "_powervr_rogue_ge8300"},
    {"PowerVR", {"GE8320"}, "_powervr_rogue_ge8320"},     {"PowerVR", {"GX6650"}, "_powervr_rogue_gx6650"},
    {"PowerVR", {"BXM-8-256"}, "_powervr_rogue_bxm8256"},
};

const FamilyRule kPowerVrDriver[] = {
    {{}, {"1.15"}, "_115"},
    {{}, {"1.13"}, "_113"},
    {{}, {"1.11"}, "_111"},
};

const FamilyRule kVivante[] = {
    {"Vivante", {"GC7000L"}, "_vivante_gc7000l"},
    {"Vivante", {"GC7000XSVX"}, "_vivante_gc7000xsvx"},
};

const FamilyRule kXclipse[] = {{"Xclipse", {"920"}, "_amd_gfx1040"}};
const FamilyRule kMicrosoft[] = {{{}, {"Adreno(TM) 8cx Gen 3"}, "_adreno_8cx_gen3"}};

}  // namespace

std::string deviceFamily(int32_t vendor, const DeviceTexts& texts) {
  switch (vendor) {
    case 1: return std::string(firstMatch(kIntel, texts.name, "_intel"));
    case 2: return std::string(firstMatch(kNvidia, texts.name, "_nvidia"));
    case 3: return std::string(firstMatch(kAmd, texts.name, "_amd"));
    case 4: return std::string(firstMatch(kQualcomm, texts.version, "_qc_adreno_730"));
    case 5: {
      // GPU and driver release are looked up apart and joined: "Mali-G78" with a version holding
      // "v1.r26p0" gives "_mali_valhall_r26p0", to which a product device holding "KT5871" adds
      // "_kt5871". An unlisted release adds nothing.
      std::string family(firstMatch(kMali, texts.name, "_mali_valhall"));
      const std::string_view driver = firstMatch(kMaliDriver, texts.version, "");
      family += driver;
      if (driver == "_r26p0" && has(texts.productDevice, "KT5871")) family += "_kt5871";
      return family;
    }
    case 6:
      // The driver part is added even to the fallback: an unlisted name with a driver version
      // holding "1.13" gives "_rogue_113".
      return std::string(firstMatch(kPowerVr, texts.name, "_rogue")) +
             std::string(firstMatch(kPowerVrDriver, texts.driverVersion, ""));
    case 7: return std::string(firstMatch(kVivante, texts.name, "_vivante"));
    case 8: return std::string(firstMatch(kXclipse, texts.name, "_ss"));
    case 9: return std::string(firstMatch(kMicrosoft, texts.name, "_microsoft"));
    default: return {};
  }
}

std::string deviceSuffix(int32_t vendor, const DeviceTexts& texts) {
  return "_arm64" + deviceFamily(vendor, texts);
}

}  // namespace vorta::cl
