/*
 * Keeps one table from model id to network description and turns it into loadable blobs, which
 * callers look up by id.
 */
#include "modules/calmora/htp_models.h"

namespace vorta {
namespace {

// 3831 smooths harder than 3832; both take gamma-encoded RGB tiles, 3833 Bayer cells.
constexpr float kStrongRgb = 4.5f;
constexpr float kLightRgb = 2.4f;
constexpr float kBayer = 1.2f;

struct CalmoraModel {
  uint32_t id;
  HtpModelDescriptor descriptor;
};

constexpr CalmoraModel kModels[] = {
    {kCalmoraBayerModel, {HtpAlgorithm::kDenoiseBayer, {kCalmoraTile, kCalmoraTile, 4, 2}, kBayer}},
    {kCalmoraRgbStrongModel, {HtpAlgorithm::kDenoiseRgb, {kCalmoraTile, kCalmoraTile, 3, 2}, kStrongRgb}},
    {kCalmoraRgbLightModel, {HtpAlgorithm::kDenoiseRgb, {kCalmoraTile, kCalmoraTile, 3, 2}, kLightRgb}},
};

}  // namespace

// The first call builds all the blobs, under the language's guard for local statics. The returned
// pointer stays valid for the rest of the process and must not be freed; an unlisted id gives
// null.
const HtpModelBlob* calmoraHtpBlob(uint32_t modelId) {
  static const struct Blobs {
    HtpModelBlob blob[std::size(kModels)];
    Blobs() {
      for (size_t i = 0; i < std::size(kModels); ++i) blob[i] = makeHtpModelBlob(kModels[i].descriptor);
    }
  } blobs;
  for (size_t i = 0; i < std::size(kModels); ++i)
    if (kModels[i].id == modelId) return &blobs.blob[i];
  return nullptr;
}

}  // namespace vorta
