#include "modules/dravik/network_models.h"

#include "modules/dravik/network.h"

namespace vorta::dravik {
namespace {

// All four merge the same way; they differ in the range of values their codes hold (model 0 suits a
// gain of 1, model 1 a gain of 3.7 and more) and slightly in strength.
constexpr float kStrength[4] = {1.0f, 1.0f, 1.1f, 1.2f};

HtpModelDescriptor descriptorOf(int model) {
  const ModelQuant& q = kModelQuant[model];
  HtpModelDescriptor d{HtpAlgorithm::kBayerMerge,
                       {kTileCells, kTileCells, kValuesPerCell * kNetworkFrames, 2},
                       kStrength[model]};
  d.output = {kBlockPixels, kBlockPixels, 3, 2};
  d.channelStep = kValuesPerCell;
  d.quant = {q.qscale, q.qzero, q.dqscale, q.dqzero};
  return d;
}

}  // namespace

const HtpModelBlob& networkBlob(int model) {
  static const HtpModelBlob kBlobs[4] = {makeHtpModelBlob(descriptorOf(0)), makeHtpModelBlob(descriptorOf(1)),
                                         makeHtpModelBlob(descriptorOf(2)),
                                         makeHtpModelBlob(descriptorOf(3))};
  return kBlobs[model];
}

}  // namespace vorta::dravik
