/*
 * Runs isTakeInProgress over session states with and without the model's pause flag.
 */
#include "widget/views/WidgetCameraViewState.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TakeInProgress, RecordingPreparingOrTheModelsPauseMakeATakeAndNothingElseDoes) {
    struct Case {
        SessionState state;
        bool isPaused;
        bool inProgress;
    };
    // The flag alone is enough, even when idle; without it only preparing and recording count.
    for (const Case& c :
         {Case{SessionState::idle(), false, false}, Case{SessionState::idle(), true, true},
          Case{SessionState::preparing(), false, true}, Case{SessionState::recording(0), false, true},
          Case{SessionState::recording(12.5), true, true},
          // The bare paused state without the model's pause is no take.
          Case{SessionState::paused(), false, false}, Case{SessionState::paused(), true, true}}) {
        EXPECT_EQ(isTakeInProgress(c.state, c.isPaused), c.inProgress)
            << "state " << static_cast<int>(c.state.kind) << " paused " << c.isPaused;
    }
}

} // namespace
} // namespace qv
