#include "modules/dravik/network.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/hx/error.h"
#include "modules/dravik/network_models.h"
#include "runtime/base/arith.h"
#include "runtime/platform/htp.h"

namespace vorta::dravik {

uint16_t halfTiesAway(float x) {
  const uint32_t bits = float_bits(x);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const float a = std::fabs(x);
  if (!(a < 131072.0f)) return static_cast<uint16_t>(sign | 0x7FFFu);  // 2^17 and more (and NaN)
  if (a < 0x1p-25f) return static_cast<uint16_t>(sign);                // below half the least subnormal
  if (a < 0x1p-14f) {
    // Subnormal: units of 2^-24, half a unit added to the magnitude, then truncated.
    const auto units = static_cast<uint32_t>(a * 0x1p24f + 0.5f);
    return static_cast<uint16_t>(sign | units);
  }
  const uint32_t abits = float_bits(a) + 0x1000u;  // half of the last half-precision place
  const uint32_t exponent = (abits >> 23) - 127 + 15;
  return static_cast<uint16_t>(sign | (exponent << 10) | ((abits >> 13) & 0x3FFu));
}

void buildQuantTables(int model, uint16_t* q, uint16_t* dq) {
  const ModelQuant& m = kModelQuant[model];
  for (uint32_t v = 0; v < 65536; ++v) {
    const float f = half_to_float(static_cast<uint16_t>(v));
    const float code = f / m.qscale + static_cast<float>(m.qzero);
    q[v] = !(code >= 0) ? 0 : code >= 65536.0f ? 65535 : static_cast<uint16_t>(code);
    const float x = static_cast<float>(static_cast<int32_t>(v) - m.dqzero) * m.dqscale;
    dq[v] = halfTiesAway(x);
  }
}

namespace {

// A wrapper call that failed, on the error sink; its status goes back to the caller.
uint32_t reportCall(const char* call, uint32_t status) {
  if (status != 0) {
    char text[256];
    std::snprintf(text, sizeof text, "error when call `%s', return %d", call, static_cast<int>(status));
    hx::report<hx::HxCore>(hx::kStsInternal, text);
  }
  return status;
}

}  // namespace

Status Network::create(int model, std::unique_ptr<Network>* out) {
  out->reset();
  if (model < 0 || model >= 4) return kInvalidArgument;
  std::unique_ptr<Network> net(new (std::nothrow) Network);
  if (!net) return kNoMemory;
  net->model_ = model;
  net->q_.resize(65536);
  net->dq_.resize(65536);
  buildQuantTables(model, net->q_.data(), net->dq_.data());
  const HtpModelBlob& blob = networkBlob(model);
  const uint32_t status =
      reportCall("QNN_Init(&hqt, 1, model)",
                 Zel_HTP_Init(&net->context_, 0, blob.data(), static_cast<uint32_t>(blob.size()), 1));
  if (status != 0) {
    net->context_ = nullptr;
    return static_cast<Status>(status);
  }
  *out = std::move(net);
  return kOk;
}

Network::~Network() {
  if (context_ != nullptr) reportCall("QNN_UnInit(hqt, 1)", Zel_HTP_UnInit(&context_, 1));
}

Status Network::infer(const uint16_t* in, uint16_t* out, int frames) const {
  const uint32_t channels = static_cast<uint32_t>(kValuesPerCell * frames);
  HtpTensor input{kTileCells,
                  kTileCells,
                  channels,
                  2,
                  uint64_t{kTileCells} * kTileCells * channels * 2,
                  const_cast<uint16_t*>(in),
                  0};
  HtpTensor output{kBlockPixels, kBlockPixels, 3, 2, uint64_t{kBlockPixels} * kBlockPixels * 3 * 2, out, 0};
  return static_cast<Status>(
      reportCall("QNN_Inference(hqt, 1, S, had, static_cast<ClmParam*>(hap), D, inc, outc)",
                 Zel_HTP_Process_WithDsp(context_, &input, 1, &output, 1, 0, 1)));
}

}  // namespace vorta::dravik
