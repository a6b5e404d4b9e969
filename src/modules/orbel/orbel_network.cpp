// Orbel's two kinds of network: the Ovra nets of modes 0 and 1, and the HTP net of modes 2 and 3,
// run through the wrapper's second and first family of calls.

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "models/segmenters/segmenter_nets.h"
#include "modules/orbel/orbel_context.h"
#include "ovra/format/codes.h"
#include "runtime/platform/htp_model.h"
#include "runtime/platform/memory_manager.h"

namespace vorta::orbel {
namespace {

using ovra::typecode::kFloat32;
constexpr uint32_t kPlanar = 0;
constexpr uint32_t kHtpContexts = 1;
constexpr int32_t kRgbBytes = kPixels * 3;
// One byte per score, the two scores of a pixel side by side; the Ovra output holds floats in two
// separate planes.
constexpr int32_t kScoreBytes = kPixels * 2;

// Normalisation of the Ovra nets' input planes.
constexpr float kMean[3] = {123.675f, 116.28f, 103.53f};
// In byte units, like the means, so pixels are not scaled to 0..1 first: 255 in channel 0 becomes
// 131.325 / 58.395, about 2.25.
constexpr float kDeviation[3] = {58.395f, 57.12f, 57.375f};
// A class whose score lies below this is not scored at all.
constexpr float kScoreFloor = -1.0f;

// Built on the first call and then shared by all HTP handles for the life of the program; the
// language makes that first build thread-safe.
const HtpModelBlob& htpBlob() {
  static const HtpModelBlob blob = makeHtpModelBlob(
      {HtpAlgorithm::kSkySegment, {static_cast<uint32_t>(kSide), static_cast<uint32_t>(kSide), 3, 1}, 1.0f});
  return blob;
}

bool isHtp(NetMode mode) { return mode == NetMode::kHtp || mode == NetMode::kHtpAlt; }

// MMemAlloc is given a signed 32-bit size, so a larger request answers null here instead of being
// cut down by the cast.
uint8_t* allocate(void* mm, uint64_t bytes) {
  return bytes > INT32_MAX ? nullptr : static_cast<uint8_t*>(MMemAlloc(mm, static_cast<int32_t>(bytes)));
}

// Also takes a half-built net, whose later fields are still null. The net goes first because it
// was created on block, param and workspace.
void releaseOvra(void* mm, OvraNet& n) {
  if (n.net != nullptr) ZelN_DestroyNet(n.net);
  for (void* p : {static_cast<void*>(n.input), static_cast<void*>(n.output), static_cast<void*>(n.block),
                  static_cast<void*>(n.param), static_cast<void*>(n.workspace)})
    MMemFree(mm, p);
  n = {};
}

// On failure this returns with its buffers still held in n; createNetwork then frees them through
// destroyNetwork.
int32_t createOvra(void* mm, NetMode mode, OvraNet& n) {
  const ovra::builder::Blobs& blobs = segmenters::skyNet(
      mode == NetMode::kLight ? segmenters::SkyNetForm::kLight : segmenters::SkyNetForm::kAccurate,
      segmenters::preferredBackend());
  // Leaves before the size queries, which read the blob's data.
  if (blobs.net.empty()) return kNetFailed;
  n.input = reinterpret_cast<float*>(allocate(mm, sizeof(float) * 3 * kPixels));
  n.output = reinterpret_cast<float*>(allocate(mm, sizeof(float) * 2 * kPixels));
  // Every handle has its own copy of the net block: the engine runs the net inside it.
  const uint32_t blockSize = ZelN_GetNetInfo(blobs.net.data(), ZELN_INFO_BLOCK_SIZE);
  const uint32_t paramSize = ZelN_GetNetInfo(blobs.net.data(), ZELN_INFO_PARAM_SIZE);
  const uint32_t workspaceSize = ZelN_GetNetInfo(blobs.net.data(), ZELN_INFO_WORKSPACE_SIZE);
  n.block = allocate(mm, blockSize);
  n.param = allocate(mm, paramSize);
  // A net may need no workspace, so a null one counts as lack of memory only when the size is not
  // 0.
  n.workspace = workspaceSize == 0 ? nullptr : allocate(mm, workspaceSize);
  if (n.input == nullptr || n.output == nullptr || n.block == nullptr || n.param == nullptr ||
      (workspaceSize != 0 && n.workspace == nullptr))
    return kNoMemory;
  // The smaller size bounds the copy, so it neither reads past the blob nor writes past the block.
  std::memcpy(n.block, blobs.net.data(), std::min<size_t>(blockSize, blobs.net.size()));
  std::memcpy(n.param, blobs.param.data(), std::min<size_t>(paramSize, blobs.param.size()));
  const uint32_t status =
      ZelN_CreateNet(&n.net, n.block, blockSize, n.param, paramSize, n.workspace, workspaceSize, 0);
  if (status != 0) {
    // Keeps releaseOvra from destroying a net that was not created.
    n.net = nullptr;
    return static_cast<int32_t>(status);
  }
  // Bound once for the life of the net: runOvra only rewrites the contents, so both buffers must
  // stay at the same address until the net is destroyed.
  ZelN_SetInputData(n.net, 0, n.input);
  ZelN_SetOutputData(n.net, 0, n.output);
  ZelN_SetInputLayout(n.net, 0, kPlanar);
  ZelN_SetInputDataType(n.net, 0, kFloat32);
  ZelN_SetOutputLayout(n.net, 0, kPlanar);
  ZelN_SetOutputDataType(n.net, 0, kFloat32);
  return kOk;
}

// The mode picks the wrapper family here, and runHtp and releaseHtp pick by the same stored mode,
// so a handle stays within one family.
int32_t createHtp(void* mm, NetMode mode, HtpNet& n) {
  n.input = {kSide, kSide, 3, 1, kRgbBytes, allocate(mm, kRgbBytes), 0};
  n.output = {kSide, kSide, 2, 1, kScoreBytes, allocate(mm, kScoreBytes), 0};
  if (n.input.data == nullptr || n.output.data == nullptr) return kNoMemory;
  n.handle = nullptr;
  const HtpModelBlob& blob = htpBlob();
  const uint32_t status = mode == NetMode::kHtp
                              ? Zel_HTP_Init(&n.handle, 0, blob.data(), kHtpBlobSize, kHtpContexts)
                              : Zel_HTP_Init_Alt(&n.handle, 0, blob.data(), kHtpBlobSize, kHtpContexts);
  // With a null handle, releaseHtp skips the uninit and still frees the tensors.
  if (status != 0) n.handle = nullptr;
  return orbelStatusOfHtp(status);
}

// Turns packed RGB rows into normalised planes: channel 1 of the pixel at x = 2, y = 1 goes to
// 147456 + 384 + 2 = 147842. The source pitch is honoured, but the mask is written without gaps,
// so its pitch must be 384.
int32_t runOvra(OvraNet& n, const Image& rgb, Image& mask) {
  for (int32_t y = 0; y < kSide; ++y) {
    const uint8_t* row = rgb.data + static_cast<int64_t>(y) * rgb.pitch;
    for (int32_t x = 0; x < kSide; ++x)
      for (int32_t c = 0; c < 3; ++c)
        n.input[c * kPixels + y * kSide + x] =
            (static_cast<float>(row[3 * x + c]) - kMean[c]) / kDeviation[c];
  }
  const uint32_t inDims[5] = {1, 3, kSide, kSide, 0}, outDims[5] = {1, 2, kSide, kSide, 0};
  ZelN_SetInputDims(n.net, 0, inDims);
  ZelN_SetOutputDims(n.net, 0, outDims);
  if (ZelN_Forward(n.net, 0) != 0) return kNetFailed;
  const float* a = n.output;
  const float* b = n.output + kPixels;
  for (int32_t i = 0; i < kPixels; ++i) {
    // Plane a scores class 0 and plane b class 1. Scores of 0.2 and 0.2 give 1, as ties go to
    // class 1; 0.5 and 0.1 give 0; -3 and -2 both lie below the floor and give 255.
    const float floorA = a[i] > kScoreFloor ? a[i] : kScoreFloor;
    mask.data[i] = b[i] >= floorA ? 1 : (a[i] >= kScoreFloor ? 0 : 255);
  }
  return kOk;
}

int32_t runHtp(NetMode mode, HtpNet& n, const Image& rgb, Image& mask) {
  if (n.handle == nullptr) return kNullHandle;
  // Copies the image as one run, which needs a row pitch of exactly 3 * 384 = 1152 bytes.
  std::memcpy(n.input.data, rgb.data, kRgbBytes);
  const uint32_t status = mode == NetMode::kHtp
                              ? Zel_HTP_Process_WithDsp(n.handle, &n.input, 1, &n.output, 1, 0, kHtpContexts)
                              : Zel_HTP_Process_Alt(n.handle, &n.input, 1, &n.output, 1, 0, kHtpContexts);
  if (status != 0) return orbelStatusOfHtp(status);
  const auto* out = static_cast<const uint8_t*>(n.output.data);
  // Ties go to class 1, as in the Ovra path, but there is no floor here, so 255 is never written.
  for (int32_t i = 0; i < kPixels; ++i) mask.data[i] = out[2 * i] <= out[2 * i + 1] ? 1 : 0;
  return kOk;
}

// Releases an HTP net; a failed uninit keeps the wrapper's handle and the tensors where they are.
bool releaseHtp(void* mm, NetMode mode, HtpNet& n) {
  if (n.handle != nullptr) {
    const uint32_t status = mode == NetMode::kHtp ? Zel_HTP_UnInit(&n.handle, kHtpContexts)
                                                  : Zel_HTP_UnInit_Alt(&n.handle, kHtpContexts);
    // Must come before the frees, so that a net still open keeps its tensors.
    if (status != 0) return false;
  }
  MMemFree(mm, n.input.data);
  MMemFree(mm, n.output.data);
  n = {};
  return true;
}

}  // namespace

// *out is written only on success, so the caller must not rely on it after an error.
Status createNetwork(void* mm, NetMode mode, Network** out) {
  auto* network = reinterpret_cast<Network*>(allocate(mm, sizeof(Network)));
  if (network == nullptr) return kNoMemory;
  // The memory comes back raw; this sets every pointer to null, which lets destroyNetwork run
  // after a failure at any later step.
  new (network) Network{mode, {}, {}};
  const int32_t status =
      isHtp(mode) ? createHtp(mm, mode, network->htp) : createOvra(mm, mode, network->ovra);
  if (status != kOk) {
    destroyNetwork(mm, network);
    return status;
  }
  *out = network;
  return kOk;
}

void destroyNetwork(void* mm, Network* network) {
  if (network == nullptr) return;
  if (isHtp(network->mode)) {
    // When the uninit fails the Network record stays allocated as well, since it holds the
    // wrapper's handle and the tensors.
    if (!releaseHtp(mm, network->mode, network->htp)) return;
  } else {
    releaseOvra(mm, network->ovra);
  }
  MMemFree(mm, network);
}

// Needs a network that createNetwork completed; the Ovra path uses its net without a null check,
// while the HTP path answers kNullHandle.
Status runNetwork(Network& network, const Image& rgb, Image& mask) {
  if (isHtp(network.mode)) return runHtp(network.mode, network.htp, rgb, mask);
  return runOvra(network.ovra, rgb, mask);
}

}  // namespace vorta::orbel
