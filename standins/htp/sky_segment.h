#pragma once

#include <cstdint>

namespace vorta::htp {

/// Two 8-bit class scores per pixel of an R, G, B image (rows x columns x 3): background, then sky,
/// the second above the first where the picture is sky. Sky is blue, or bright and neutral, and
/// smooth, and more likely towards the top.
void segmentSky(const uint8_t* rgb, uint8_t* scores, int rows, int columns);

}  // namespace vorta::htp
