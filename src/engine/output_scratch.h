#pragma once

// The output picture's plane 0 is the run's scratch memory until the picture is written into it. Each
// use has its own view here, so that a reader sees which one a stage holds; the uses follow each other
// in the run's order and none outlives the next.

#include <vorta/kovi.h>

#include "image/mqv/mat.h"

namespace vorta {

namespace output_scratch {

inline mqv::Mat view(const KoviOFFSCREEN* out, int width, int height, int type, size_t pitch) {
  return mqv::Mat(height, width, type, out->ppu8Plane[0], pitch);
}

/// The lens-shading gain map (16UC1) of each bracket frame in turn; the reference's stays for the
/// first ghost pass.
inline mqv::Mat shading_gain(const KoviOFFSCREEN* out, int width, int height) {
  return view(out, width, height, mqv::MQV_16UC1, out->pi32Pitch[0]);
}

/// A frame warped by its offsets (16SC1) before it is copied back into the frame.
inline mqv::Mat warped_frame(const KoviOFFSCREEN* out, int width, int height) {
  return view(out, width, height, mqv::MQV_16SC1, out->pi32Pitch[0]);
}

/// The middle frame's hard mask at the full size (8UC1, packed rows) for the low frame's blend.
inline mqv::Mat full_hard_mask(const KoviOFFSCREEN* out, int width, int height) {
  return view(out, width, height, mqv::MQV_8UC1, width);
}

/// The portrait, sky and ghost masks of the low frame's backfill (8UC1, packed rows).
inline mqv::Mat low_backfill_masks(const KoviOFFSCREEN* out, int width, int height) {
  return view(out, width, height, mqv::MQV_8UC1, width);
}

/// The linear gray that a bypassed run works out beside the host's gray images (16SC1).
inline mqv::Mat bypass_linear_gray(const KoviOFFSCREEN* out, int width, int height) {
  return view(out, width, height, mqv::MQV_16SC1, out->pi32Pitch[0]);
}

/// The portrait and sky masks of the RGB backfill, as pack_full_masks lays them from the first byte
/// (a 16SC1 view, so that their size is the plane's).
inline mqv::Mat rgb_backfill_masks(const KoviOFFSCREEN* out, int width, int height) {
  return view(out, width, height, mqv::MQV_16SC1, out->pi32Pitch[0]);
}

/// The fusion's full-size linear gray (16UC1).
inline mqv::Mat fusion_full_gray(const KoviOFFSCREEN* out, int width, int height) {
  return view(out, width, height, mqv::MQV_16UC1, out->pi32Pitch[0]);
}

}  // namespace output_scratch

}  // namespace vorta
