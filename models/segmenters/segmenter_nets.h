#pragma once

// The hand-weighted networks of the sky, face and portrait segmenters, built once per process as net
// blobs for the CPU backend (and, for the sky and portrait nets, for the OpenCL backend). They are not
// trained models: each computes its classes from colour, texture and a positional prior with ordinary
// convolution, pooling and transposed-convolution layers, so that the modules run through the inference
// engine exactly as they would with learned weights.

#include "models/builder/net_builder.h"

namespace vorta::segmenters {

/// The sky net: 3 x 384 x 384 normalised R, G, B planes in, two score planes out; a pixel is sky where
/// the second is not below the first. The first score never falls below -1.
enum class SkyNetForm { kAccurate, kLight };
inline constexpr uint32_t kSkyNetSide = 384;

/// The face net: 3 x 384 x 384 R, G, B planes in 0..1 in, two score planes out (face where the second
/// is not below the first). It expects the face at about x 55-329, y 73-256 of its input.
inline constexpr uint32_t kFaceNetSide = 384;

/// The portrait net: 320 x 320 B, G, R bytes in (bound as 8-bit NHWC), two probability planes out,
/// background then person; both lie in 0..1 and the person plane is exactly 0 away from a person.
inline constexpr uint32_t kPortraitNetSide = 320;

/// Where a net runs: the CPU backend, or the OpenCL backend (float activations).
enum class NetBackend { kCpu, kOpenCl };

/// The backend whose blobs a module takes: OpenCL where the machine has an OpenCL GPU.
NetBackend preferredBackend();

/// The blobs of each net; empty when the build failed (which the modules report as a net failure).
const ovra::builder::Blobs& skyNet(SkyNetForm form, NetBackend backend = NetBackend::kCpu);
const ovra::builder::Blobs& faceNet();
const ovra::builder::Blobs& portraitNet(NetBackend backend = NetBackend::kCpu);

/// The model ids in the blobs' headers.
inline constexpr uint64_t kSkyNetModelId = 0x0b3e1;
inline constexpr uint64_t kFaceNetModelId = 0x715e7;
inline constexpr uint64_t kPortraitNetModelId = 169;

}  // namespace vorta::segmenters
