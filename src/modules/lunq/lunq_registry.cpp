// The model registry: the ids Lunq knows, each with its descriptor function. Only model 169, the
// portrait model, has data in the library; every other known id reports its model as absent.

#include <mutex>

#include "models/segmenters/segmenter_nets.h"
#include "modules/lunq/lunq_context.h"

namespace vorta::lunq {
namespace {

// Maps model ids to descriptor functions through two tables indexed by id, both guarded by one
// lock. LunqRegistryFill enters the built-in ids listed here and has to run before registryLookup
// can find them. Functions added with registerModel sit in the second table and take precedence,
// whether they are added before or after the fill.
constexpr IdRange kKnownIds[] = {
    {3, 3},       {5, 5},       {9, 9},       {12, 12},     {21, 23},     {28, 28},       {31, 31},
    {35, 35},     {38, 39},     {41, 51},     {53, 204},    {400, 404},   {850, 858},     {951, 951},
    {955, 960},   {963, 963},   {1000, 1000}, {1002, 1003}, {1007, 1007}, {1013, 1013},   {1019, 1019},
    {1029, 1033}, {1035, 1076}, {2001, 2001}, {2003, 2018}, {2021, 2031}, {3000, 3000},   {4000, 4001},
    {5000, 5011}, {5013, 5049}, {5051, 5083}, {5085, 5087}, {5089, 5089}, {5091, 5101},   {5106, 5115},
    {5117, 5123}, {5125, 5127}, {5500, 5504}, {6000, 6000}, {6002, 6002}, {6500, 6502},   {7000, 7001},
    {7500, 7502}, {7992, 8003}, {8011, 8012}, {8014, 8015}, {8020, 8026}, {8029, 8031},   {8034, 8045},
    {8048, 8051}, {8053, 8055}, {8057, 8069}, {8100, 8130}, {8200, 8215}, {8217, 8219},   {8221, 8221},
    {8223, 8244}, {8250, 8250}, {8252, 8266}, {8300, 8311}, {9000, 9000}, {10001, 10002}, {10100, 10103},
};

// The fill writes without a bounds check, so ids in kKnownIds must stay below this; the highest
// now is 10103.
constexpr int32_t kSlots = 20000;

// Lets callers tell two cases apart: a known id without data yields this function, which returns
// null, while an unknown id yields a null function.
ModelDesc* modelAbsent(ModelDesc*) { return nullptr; }

ModelDesc* model169(ModelDesc* d) {
  const auto& blobs = segmenters::portraitNet(segmenters::preferredBackend());
  d->kind = 0, d->netCount = 1;
  d->inHeight = d->inWidth = d->maskHeight = d->maskWidth =
      static_cast<int32_t>(segmenters::kPortraitNetSide);
  d->maskChannels = 2;
  NetDesc& n = d->nets[0];
  n.inputCount = 1;
  n.inputs.resize(1);
  TensorDesc& in = n.inputs[0];
  in.height = in.width = segmenters::kPortraitNetSide, in.channels = 3, in.rawInput = 1;
  for (int c = 0; c < 3; ++c) in.mean[c] = 0.0f, in.scale[c] = 255.0f;
  n.outputCount = 1;
  n.outputs.resize(1);
  TensorDesc& out = n.outputs[0];
  out.height = out.width = segmenters::kPortraitNetSide, out.channels = 2, out.activated = 1;
  // The descriptor stores pointers into the blobs, not copies, so the blobs must live as long as
  // the descriptor is used.
  n.net = blobs.net.data(), n.netSize = static_cast<uint32_t>(blobs.net.size());
  n.weights = blobs.param.data(), n.weightSize = static_cast<uint32_t>(blobs.param.size());
  return d;
}

struct Registry {
  std::mutex lock;
  DescriptorFn slots[kSlots] = {};
  DescriptorFn extra[kSlots] = {};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void LunqRegistryFill() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const IdRange& range : kKnownIds)
    for (int32_t id = range.first; id <= range.last; ++id) r.slots[id] = modelAbsent;
  // Must follow the loop: the range 53 to 204 covers the portrait model and would put modelAbsent
  // back.
  r.slots[kLunqPortraitModel] = model169;
}

DescriptorFn registryLookup(int32_t modelId) {
  if (modelId < 0 || modelId >= kSlots) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.extra[modelId] != nullptr ? r.extra[modelId] : r.slots[modelId];
}

void registerModel(int32_t modelId, DescriptorFn fn) {
  if (modelId < 0 || modelId >= kSlots) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // A null fn removes an earlier registration, and the built-in entry shows through again.
  r.extra[modelId] = fn;
}

}  // namespace vorta::lunq
