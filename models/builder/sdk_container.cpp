#include "models/builder/sdk_container.h"

#include <algorithm>
#include <cstring>

#include "ovra/format/block.h"
#include "ovra/offload/external_container.h"
#include "ovra/offload/external_op.h"

namespace vorta::ovra::builder {

std::vector<uint8_t> sdkContainer(const SdkModel& model) {
  const uint32_t records = static_cast<uint32_t>(model.inputs.size() + model.outputs.size());
  const uint32_t dataOffset = kExtRecordsAt + records * kExtRecordSize;
  std::vector<uint8_t> c(dataOffset + model.data.size(), 0);
  store<uint32_t>(c.data(), kExtVersionAt, model.version);
  store<uint32_t>(c.data(), kExtMagicAt, kExtMagic);
  store<uint32_t>(c.data(), kExtModeAt, model.mode);
  store<uint32_t>(c.data(), kExtInputsAt, static_cast<uint32_t>(model.inputs.size()));
  store<uint32_t>(c.data(), kExtOutputsAt, static_cast<uint32_t>(model.outputs.size()));
  std::memcpy(c.data() + kExtNameAt, model.name.data(),
              std::min<size_t>(model.name.size(), kExtNameSize - 1));
  store<uint32_t>(c.data(), kExtDataOffsetAt, dataOffset);
  uint32_t at = kExtRecordsAt;
  for (const auto* list : {&model.inputs, &model.outputs}) {
    for (const SdkTensor& t : *list) {
      store<uint32_t>(c.data(), at + kExtRecordTypeAt, t.typeWord);
      const uint32_t shape[4] = {t.batch, t.height, t.width, t.channels};
      std::memcpy(c.data() + at + kExtRecordShapeAt, shape, sizeof(shape));
      std::memcpy(c.data() + at + kExtRecordNameAt, t.name.data(),
                  std::min<size_t>(t.name.size(), kExtRecordNameSize - 1));
      at += kExtRecordSize;
    }
  }
  std::memcpy(c.data() + dataOffset, model.data.data(), model.data.size());
  return c;
}

LayerSpec externalOp(uint32_t kind, const SdkModel& model, std::vector<TensorId> inputs, DType outputType) {
  LayerSpec spec;
  spec.opType = kExternalOpType;
  spec.inputs = std::move(inputs);
  spec.outputs = static_cast<uint32_t>(model.outputs.size());
  spec.outputType = outputType;
  Constant container;
  container.bytes = sdkContainer(model);
  container.n = static_cast<uint32_t>(container.bytes.size());
  container.type = DType::kUint8;
  spec.constants.push_back(std::move(container));
  for (const SdkTensor& t : model.outputs)
    spec.outputDims.push_back({t.batch, t.channels, t.height, t.width});
  spec.params = [kind](uint8_t* record) { store<uint32_t>(record, 32, kind); };
  return spec;
}

}  // namespace vorta::ovra::builder
