// The burned-in camera controls' cancel button: which takes are cancelled at once and which ask first, and
// what a declined question leaves behind (a running take resumes, a paused one stays paused).

#include "ViewModelWorld.h"

#include "widget/annotation/CameraBurnCancel.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

// Presses the cancel control on takes of different lengths and states and counts the calls that
// reach the recording double. A take of 29 s is cancelled outright, while one of 30 s brings up
// the question, so the limit itself already asks. For the question a running take is paused first,
// and a declined answer resumes it; a take that was paused beforehand is left alone. The second
// test sets the stopping flag and expects the press to be ignored.
TEST(CameraBurnCancelTest, LongTakesAskFirstAndADeclineLeavesThemAsTheyWere) {
    struct Case {
        const char* name;
        double elapsed;
        bool paused;
        const char* answer; // none: no question expected
        bool cancelled;
        bool pausedAfter;
    };
    for (const Case c : {Case{"29 s running", 29, false, nullptr, true, false},
                         Case{"30 s running, declined", 30, false, "No, continue recording", false, false},
                         Case{"30 s running, confirmed", 30, false, "Yes, cancel", true, false},
                         Case{"40 s paused, declined", 40, true, "No, continue recording", false, true},
                         Case{"40 s paused, confirmed", 40, true, "Yes, cancel", true, false},
                         Case{"10 s paused", 10, true, nullptr, true, false}}) {
        SCOPED_TRACE(c.name);
        ViewModelWorld world;
        world.make();
        // The paused state carries no time, so the elapsed seconds must be set through a recording
        // state before the pause.
        world.setSession(SessionState::recording(c.elapsed));
        CameraBurnCancel cancel(world.model);
        if (c.paused) {
            world.run(world.model->pauseCapture());
            world.setSession(SessionState::paused());
        }
        if (c.answer) {
            world.alerts.script(c.answer);
        }
        // Read after the setup, so that the setup's own pause stays out of the difference checked
        // below.
        const auto pausesBefore = world.recording->count("pauseRecording");
        world.run(cancel.press());

        EXPECT_EQ(world.alerts.shown().size(), c.answer ? 1u : 0u);
        EXPECT_EQ(world.recording->count("cancelRecording"), c.cancelled ? 1u : 0u);
        if (!c.cancelled) {
            EXPECT_EQ(world.model->isPaused.get(), c.pausedAfter);
            EXPECT_EQ(world.recording->count("resumeRecording"), c.pausedAfter ? 0u : 1u);
        }
        EXPECT_EQ(world.recording->count("pauseRecording") - pausesBefore, c.answer && !c.paused ? 1u : 0u)
            << "only a running take is paused for the question";
    }
}

TEST(CameraBurnCancelTest, NothingHappensWhileTheTakeStops) {
    ViewModelWorld world;
    world.make();
    world.setSession(SessionState::recording(5));
    CameraBurnCancel cancel(world.model);
    // At 5 s the take would be cancelled without a question, so the zero below is due to this
    // flag.
    world.model->isStopping.set(true);
    world.run(cancel.press());
    EXPECT_EQ(world.recording->count("cancelRecording"), 0u);
}

} // namespace
} // namespace qv::test
