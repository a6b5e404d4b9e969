#pragma once

// The plain power-law display gamma, with no linear foot: x^(1 / 2.2) encodes a linear value, x^2.2
// decodes it. Beside display_curves.h, whose curves have a foot.

namespace vorta {

struct PlainGamma {
  static constexpr double kPow = 2.2;
  static constexpr double kInvPow = 1.0 / 2.2;  // 0.45454545454545453
  // The float forms, for the paths that compute their tables and kernel arguments in float.
  static constexpr float kPowF = 2.2f;
  static constexpr float kInvPowF = 1.0f / 2.2f;
};

}  // namespace vorta
