/*
 * Opens, runs and closes one block network per handle, on one of three engines: Bayer, RGB, or RGB
 * over several frames. The constructor picks the engine from the plan and keeps the outcome in
 * status_; run and release branch on the flags it set. Without a context no engine is called: run
 * answers from the override, the plain copy of model -1, or the stored status. The override slot
 * is shared by the process and copied into each new handle.
 */
#include "modules/plev/clm.h"

#include <cstring>
#include <mutex>

#include "image/hx/error.h"

namespace vorta::plev {
namespace {

constexpr int kNetworkDepth = 16;
constexpr uint32_t kRawFormatKeepOrder = 2;

std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
// Read or write the slot only while holding overrideMutex().
BlockNetworkOverride& overrideSlot() {
  static BlockNetworkOverride o;
  return o;
}

}  // namespace

void setBlockNetworkOverride(BlockNetworkOverride o) {
  std::lock_guard lock(overrideMutex());
  overrideSlot() = o;
}

ClmHandle::ClmHandle(const ModePlan& plan, int n, int clmmodel, int iUse_hta, bool verbose)
    : variant_(plan.variant), n_(n), clmmodel_(clmmodel), channels_(plan.clmType == 1 ? 1 : 3) {
  {
    // The copy lets run() call the override without the lock. A later setBlockNetworkOverride
    // leaves this handle as it is, and the user pointer must stay valid for as long as the handle
    // may run.
    std::lock_guard lock(overrideMutex());
    override_ = overrideSlot();
  }
  if (verbose) {
    printf(0, "INTO CLM(), clmmodel=%d\t clm_type_=%d\n", clmmodel, plan.clmType);
    printf(0, "INTO CLM(), width=%d\t height=%d\n", n, n);
  }
  if (variant_ != NetworkVariant::kDenoiser) return;
  // Model -1 (or a network put in its place) starts no engine; the start-up's lines still print.
  const bool engine = clmmodel != -1 && !override_.run;
  if (plan.clmType == 1) {
    if (engine) startBayer(n, clmmodel, iUse_hta);
    if (verbose) printf(0, "clmmodel:%d\n", clmmodel);
    return;
  }
  // Set before the engine starts, because release() picks the matching un-init call by it.
  multiFrame_ = plan.clmType == 2;
  if (engine) {
    Calmora_GetDefaultParam_RGB(&param_);
    param_.iRawformat = multiFrame_ ? 0 : kRawFormatKeepOrder;
    param_.iBitDepthIn = param_.iBitDepthOut = multiFrame_ ? 14 : kNetworkDepth;
    param_.iHeight = param_.iWidth = static_cast<uint32_t>(n);
    param_.iModelindex = static_cast<uint32_t>(clmmodel);
    param_.iUse_hta = static_cast<uint32_t>(iUse_hta);
    status_ =
        multiFrame_ ? Calmora_BlockInit2_RGB(&context_, &param_) : Calmora_BlockInit_RGB(&context_, &param_);
    // A failed start can still leave a context. Clearing the pointer after the release keeps the
    // destructor from releasing it again and makes run() answer the stored error.
    if (status_ != kOk && context_) {
      release();
      context_ = nullptr;
    }
  }
  // The inverse quantisation is the same for every handle and answers 0.
  if (context_) static_cast<void>(Calmora_GetInverQnt_RGB(context_, &scale_, &offset_));
  if (verbose) {
    printf(0, "clmmodel:%d\n", clmmodel);
    printf(0, "is_plev:%d\n", multiFrame_ ? 1 : 0);
    printf(0, "clm_type:%d\n", plan.clmType);
    printf(0, "inverQnt_scale:%f\n", static_cast<double>(scale_));
    printf(0, "inverQnt_offset:%d\n", offset_);
  }
}

void ClmHandle::startBayer(int n, int clmmodel, int iUse_hta) {
  Calmora_GetDefaultParam(&bayer_);
  bayer_.iBitDepthIn = bayer_.iBitDepthOut = kNetworkDepth;
  bayer_.fGainR = bayer_.fGainG = bayer_.fGainB = 1.0f;
  bayer_.iHeight = bayer_.iWidth = static_cast<uint32_t>(n);
  bayer_.iModelindex = static_cast<uint32_t>(clmmodel);
  bayer_.iUse_hta = static_cast<uint32_t>(iUse_hta);
  bayer_.iBayerPattern = static_cast<uint32_t>(CalmoraPattern::kRggb);  // blocks arrive in RGGB phase
  bayer_.iAdd_noise = 0;
  // Set before the first init, so that a failed start is released as a Bayer engine.
  bayerEngine_ = true;
  status_ = Calmora_Init_Htp(&context_, &bayer_, 1);
  if (status_ == kOk) status_ = Calmoracpu_Init(nullptr, context_, &bayer_);
  if (status_ != kOk && context_) {
    release();
    context_ = nullptr;
  }
}

ClmHandle::~ClmHandle() {
  if (context_) release();
}

void ClmHandle::release() {
  if (bayerEngine_) {
    // Releasing answers 0; the network's failed release is logged by Calmora.
    static_cast<void>(Calmoracpu_UnInit(nullptr, context_, &bayer_));
    static_cast<void>(Calmora_UnInit(context_));
  } else if (multiFrame_) {
    Calmora_BlockUnInit2_RGB(context_, &param_);
  } else {
    static_cast<void>(Calmora_BlockUnInit_RGB(context_, &param_));
  }
}

// Takes effect at the next Bayer run, which passes bayer_ again; the RGB engines read param_ and
// keep their depth.
void ClmHandle::setBits(int bits) { bayer_.iBitDepthIn = bayer_.iBitDepthOut = static_cast<uint32_t>(bits); }

Status ClmHandle::run(const uint16_t* in, uint16_t* out) {
  const size_t elems = static_cast<size_t>(n_) * n_ * channels_;
  if (override_.run) return override_.run(override_.user, in, out, n_, channels_);
  if (clmmodel_ == -1) {
    // No model chosen: the denoised picture is the fused one.
    if (out != in) std::memmove(out, in, elems * sizeof(uint16_t));
    return kOk;
  }
  if (!context_) return status_;
  if (bayerEngine_) {
    // This engine is handed only out and works on it in place, so the input has to be there first.
    if (out != in) std::memmove(out, in, elems * sizeof(uint16_t));
    status_ = Calmora(context_, &bayer_, out, nullptr, nullptr);
    return status_;
  }
  // The multi-frame engine reads its frames as signed samples.
  status_ = multiFrame_
                ? Calmora_BlockProcess2_RGB(context_, &param_, reinterpret_cast<const int16_t*>(in), out)
                : Calmora_BlockProcess_RGB(context_, &param_, in, out);
  return status_;
}

// No variant of this system has a float network; the routes that would need one are refused.
Status ClmHandle::runFloat(const float*, float*) { return kInvalidArgument; }

// Without a context neither output is written, so the caller sets its defaults beforehand.
void ClmHandle::inverQnt(float* scale, int* offset) const {
  if (!context_) return;
  *scale = scale_;
  *offset = offset_;
}

}  // namespace vorta::plev
