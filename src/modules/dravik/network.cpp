/*
 * Prepares one of four models for the HTP and runs blocks of codes through it. Network::create
 * fills a ClmParam and the tables of all four models, then loads the chosen model's blob.
 * Network::infer describes the caller's buffers as tensors sized from that same record, and the
 * destructor frees the tile handle, then the context. Wrapper statuses pass through unchanged;
 * reportCall only logs the failures on the way.
 */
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
    // Rounding can lift units to 1024; 0x0400 is then the code of 2^-14, the least normal, so that
    // step needs no case of its own.
    return static_cast<uint16_t>(sign | units);
  }
  // A carry out of the mantissa must reach the exponent, so the sum comes before the split: 2047.5
  // becomes 2048, with exponent 138 - 127 + 15 = 26 and result 0x6800.
  const uint32_t abits = float_bits(a) + 0x1000u;  // half of the last half-precision place
  const uint32_t exponent = (abits >> 23) - 127 + 15;
  return static_cast<uint16_t>(sign | (exponent << 10) | ((abits >> 13) & 0x3FFu));
}

void buildQuantTables(int model, uint16_t* q, uint16_t* dq) {
  const ModelQuant& m = kModelQuant[model];
  for (uint32_t v = 0; v < 65536; ++v) {
    const float f = half_to_float(static_cast<uint16_t>(v));
    const float code = f / m.qscale + static_cast<float>(m.qzero);
    // Truncates: in model 0, 1.0 / 0.00022685874 is about 4408.03 and gives 4408. The negated test
    // also sends NaN to 0; a plain code < 0 would let it through to the cast.
    q[v] = !(code >= 0) ? 0 : code >= 65536.0f ? 65535 : static_cast<uint16_t>(code);
    // Codes below the zero point give negative values: in model 1, code 1566 gives 0 and code 0
    // about -0.143.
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

// The tile handle: the tile's size, then room the wrapper leaves unused.
struct TileHandle {
  uint32_t width, height;
  unsigned char unused[184];
};
static_assert(sizeof(TileHandle) == 192);

int DERudOV_Init_RGB(void** had, ClmParam* ap, uint16_t (*Q)[kQuantEntries], uint16_t (*DQ)[kQuantEntries]) {
  auto* tile = new (std::nothrow) TileHandle{};
  if (tile == nullptr) return 1;
  tile->width = ap->width, tile->height = ap->height;
  *had = tile;
  // Fills every model whatever ap->model says; row k of Q and DQ is where Network::q() and dq()
  // look for model k.
  for (int k = 0; k < 4; ++k) {
    ap->qscale[k] = kModelQuant[k].qscale, ap->qzero[k] = kModelQuant[k].qzero;
    ap->dqscale[k] = kModelQuant[k].dqscale, ap->dqzero[k] = kModelQuant[k].dqzero;
    buildQuantTables(k, Q[k], DQ[k]);
  }
  return 0;
}

int DERudOV_UnInit_RGB(void* had, ClmParam* /*ap*/) {
  delete static_cast<TileHandle*>(had);
  return 0;
}

int QNN_Init(void** hqt, int n, int model) {
  // This 0 does not mean that a model was loaded, and *hqt stays as it was; Network::create
  // rejects such an index beforehand.
  if (model < 0 || model >= 4) return 0;
  const HtpModelBlob& blob = networkBlob(model);
  return dravikStatusOfHtp(
      Zel_HTP_Init(hqt, 0, blob.data(), static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(n)));
}

int QNN_UnInit(void* hqt, int n) {
  void* handle = hqt;
  return dravikStatusOfHtp(Zel_HTP_UnInit(&handle, static_cast<uint32_t>(n)));
}

int QNN_Inference(void* hqt, int n, void* S, void* /*had*/, ClmParam* hap, void* D, int inc, int outc) {
  // 64-bit sides keep the byte counts from wrapping. A 264 x 264 tile of six frames takes 264 *
  // 264 * 72 * 2 = 10036224 bytes in and 528 * 528 * 3 * 2 = 1672704 out.
  const uint64_t w = hap->width, h = hap->height;
  const auto ci = static_cast<uint32_t>(inc), co = static_cast<uint32_t>(outc);
  HtpTensor input{hap->height, hap->width, ci, 2, w * h * ci * 2, S, 0};
  HtpTensor output{2 * hap->height, 2 * hap->width, co, 2, 4 * w * h * co * 2, D, 0};
  return dravikStatusOfHtp(Zel_HTP_Process_WithDsp(hqt, &input, 1, &output, 1, 0, static_cast<uint32_t>(n)));
}

Status Network::create(int model, std::unique_ptr<Network>* out) {
  out->reset();
  if (model < 0 || model >= 4) return kInvalidArgument;
  std::unique_ptr<Network> net(new (std::nothrow) Network);
  if (!net) return kNoMemory;
  net->model_ = model;
  net->q_.resize(4 * kQuantEntries);
  net->dq_.resize(4 * kQuantEntries);
  net->hap_.reset(new (std::nothrow) ClmParam);
  if (!net->hap_) {
    hx::report<hx::HxCore>(hx::kStsAssert, "HX_Assert failed: hap");
    return kNoMemory;
  }
  ClmParam& ap = *net->hap_;
  // Must precede DERudOV_Init_RGB, which copies the size into the tile handle.
  ap.width = kTileCells, ap.height = kTileCells, ap.model = static_cast<uint32_t>(model);
  auto* Q = reinterpret_cast<uint16_t(*)[kQuantEntries]>(net->q_.data());
  auto* DQ = reinterpret_cast<uint16_t(*)[kQuantEntries]>(net->dq_.data());
  if (DERudOV_Init_RGB(&net->had_, &ap, Q, DQ) != 0) {
    hx::report<hx::HxCore>(hx::kStsAssert,
                           "HX_Assert failed: !DERudOV_Init_RGB(&had, ap, (unsigned short(*)[65536])Q, "
                           "(unsigned short(*)[65536])DQ)");
    return kNoMemory;
  }
  const auto status = static_cast<uint32_t>(QNN_Init(&net->context_, 1, model));
  if (reportCall("QNN_Init(&hqt, 1, model)", status) != 0) {
    // Keeps the destructor from unloading a context whose load failed; it still frees the tile
    // handle.
    net->context_ = nullptr;
    return static_cast<Status>(status);
  }
  net->in_scale_ = ap.qscale[model];
  net->in_zero_ = ap.qzero[model];
  *out = std::move(net);
  return kOk;
}

Network::~Network() {
  // Either pointer may be null when create gave up early. hap_ is still alive here, since members
  // are destroyed after this body.
  if (had_ != nullptr)
    reportCall("DERudOV_UnInit_RGB(had, static_cast<ClmParam*>(hap))",
               static_cast<uint32_t>(DERudOV_UnInit_RGB(had_, hap_.get())));
  if (context_ != nullptr) reportCall("QNN_UnInit(hqt, 1)", static_cast<uint32_t>(QNN_UnInit(context_, 1)));
}

Status Network::infer(const uint16_t* in, uint16_t* out, int frames) const {
  return static_cast<Status>(
      reportCall("QNN_Inference(hqt, 1, S, had, static_cast<ClmParam*>(hap), D, inc, outc)",
                 static_cast<uint32_t>(QNN_Inference(context_, 1, const_cast<uint16_t*>(in), had_, hap_.get(),
                                                     out, kValuesPerCell * frames, 3))));
}

}  // namespace vorta::dravik
