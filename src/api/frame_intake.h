#pragma once

// Frame intake: the slots of the handle that hold the shot's frames, the copies of host images that
// the handle owns in hard-copy mode, and the raw-info copy with its defaults.

#include <vorta/hdr.h>

#include "api/handle.h"
#include "runtime/base/status.h"

namespace vorta::api {

/// Planes of a copy: a RAW frame has one, a YUV output a luma and a half-height chroma plane.
enum class CopyPlanes { kRaw = 1, kYuv = 2 };

/// Gives dst the format, width, rows (after the height rule) and pitches of src, with planes of its
/// own from the heap (plane 1, when copied, holds rows / 2 rows). kInvalidArgument for a null
/// argument, kNoMemory (nothing allocated) when a plane cannot be had.
Status AllocOffScreenBySrc(const KoviOFFSCREEN* src, KoviOFFSCREEN* dst, CopyPlanes planes);

/// Copies the pixels of the planes that AllocOffScreenBySrc gave dst from src (or back).
void copyOffScreenPlanes(const KoviOFFSCREEN& from, KoviOFFSCREEN& to);

/// The handle's view of a host image: in hard-copy mode `to` gets planes of its own and the host's
/// pixels, else the host's planes with the rows of the height rule. A copy that cannot be had logs
/// `failure` and returns its status.
Status takeHostImage(const KoviOFFSCREEN& host, KoviOFFSCREEN& to, bool hardCopy, CopyPlanes planes,
                     const char* failure);

/// Frees the planes of a copy made by AllocOffScreenBySrc and clears them.
void ReleaseOffScreen(KoviOFFSCREEN* image);

/// A shot is over: in hard-copy mode every slot copy the handle owns is freed and the slots count as
/// empty; otherwise the slots keep the host's planes, and another Process may run on them.
void releaseShotFrames(VortaHdrHandle* handle);

/// Copies one frame's raw info into slots[index], with sensorGain x ispGain as its total gain and, for
/// pure-RAW input, the format's default for each black level of 0. kInvalidArgument for a null
/// argument or an index outside 0..count - 1.
Status CopyRawInfo(ZEL_HDR_RAWINFO* slots, const ZEL_HDR_RAWINFO* src, int32_t index, int32_t count,
                   uint32_t format, int64_t isPureRAW);

}  // namespace vorta::api
