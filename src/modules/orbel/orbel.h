// Orbel: scene segmentation. Finds the sky in an image, at 384 x 384, with a network.
#pragma once

#include <vorta/kovi.h>

#include <cstdint>

#include "modules/module_version.h"

namespace vorta {

/// The mask value of sky. Background is 0.
inline constexpr uint8_t kOrbelSky = 11;

/// The row pitch, in bytes, of a mask `width` pixels wide: the width rounded up to 4. The call writes
/// it into the mask's pitch 0; the caller's plane must hold this many bytes per row.
inline constexpr int32_t orbelMaskPitch(int32_t width) { return (width + 3) & ~3; }

extern "C" {

/// Opens a handle whose buffers all come from `memoryManager` (null: the heap); 8 MiB suffice.
/// Modes 0 (accurate) and 1 (light) run an Ovra net, 2 and 3 the HTP net through the wrapper's second
/// and first family of calls. Returns 0, 2 for another mode, 4 without memory, or the network's status.
/// After a failure `*handle` is null.
[[nodiscard]] int32_t ORBEL_Init(void* memoryManager, void** handle, uint32_t mode);

/// Releases everything. A null handle is allowed. Returns 0.
[[nodiscard]] int32_t ORBEL_UnInit(void* handle);

/// Writes the sky mask of `image` (RGB, BGR, packed 4:2:2 or 4:2:0; at least 384 x 384).
///
/// `*orientation` is the clockwise turn that makes the image upright: 0, 90 (or 1), 270 (or 2), 180 (or 3).
/// Any other value leaves the net's upright image as the previous call left it (black before the
/// first call): the net runs on that image and its mask is resized unturned. The caller provides
/// plane 0 of `mask`: image height rows of orbelMaskPitch(image width) bytes. The call sets the
/// mask's width, height and pitch 0. Returns 0, 1 for a null handle, 2 for a bad argument, 3 for
/// another format, 4 without memory, or the network's status (-1 from an Ovra net); a failure before
/// the net's answer leaves `mask` as it was. When the resize cannot allocate its index tables it
/// writes no pixel, keeps its 4 in the handle and the call still answers the network's 0. One handle
/// serves one call at a time; handles share nothing.
[[nodiscard]] int32_t ORBEL_ORBELSegmentation(void* handle, const KoviOFFSCREEN* image,
                                              const uint16_t* orientation, KoviOFFSCREEN* mask);

const ModuleVersion* ORBEL_GetVersion();

}  // extern "C"

}  // namespace vorta
