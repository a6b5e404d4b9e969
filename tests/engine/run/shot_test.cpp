// One small shot through the engine: status, neutral grey and distinct highlight steps.

#include "shot_mode.h"

namespace vorta::test {

// The valid shot through the reference demosaic and through Plev with three EV 0 frames.
INSTANTIATE_TEST_SUITE_P(Modes, ShotMode,
                         ::testing::Values(ShotCase{2, 0, 2, true}, ShotCase{5, 0, 5, true}));

}  // namespace vorta::test
