#include "TeleprompterTestWorld.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Mode = TeleprompterScrollEngine::Mode;

// Three sections at lines 0, 2 and 4, laid out 100 points apart with the reading line at the top.
constexpr const char16_t* kThreeSections = u"# A\ntext\n# B\ntext\n# C\ntext";

class TeleprompterPlayback : public ::testing::Test {
protected:
    TeleprompterPlayback() {
        m.script.set(QString::fromUtf16(kThreeSections));
        m.mode.set(Mode::constant);
        m.speed.set(5);
        m.fontSize.set(30);
    }
    void layOutSections(double content = 1000) {
        world.layOut({{0, 0}, {1, 50}, {2, 100}, {3, 150}, {4, 200}, {5, 250}}, 40, content);
    }

    LogCapture logs;
    TeleprompterWorld world;
    TeleprompterModel& m = *world.model;
};

TEST_F(TeleprompterPlayback, ScrollsAtTheSpeedOfTheFontAndMode) {
    layOutSections();
    m.pauseAtSections.set(false);
    m.play();
    ASSERT_TRUE(m.isPlaying.get());
    world.advance(TeleprompterModel::kTickInterval);
    // 5 steps x 0.06 lines/s x 40.5 points a line, for 1/60 s.
    EXPECT_NEAR(m.offset.get(), 0.2025, 1e-6);

    // Off the lines, variable mode hurries three times as fast.
    m.pause();
    m.mode.set(Mode::variable);
    m.offset.set(42); // between line 0 (0..40) and line 1 (50..90)
    m.play();
    world.advance(TeleprompterModel::kTickInterval);
    EXPECT_NEAR(m.offset.get(), 42 + 3 * 0.2025, 1e-6);
}

TEST_F(TeleprompterPlayback, AStallMovesNoMoreThanATenthOfASecond) {
    layOutSections();
    m.pauseAtSections.set(false);
    m.play();
    // Two seconds pass before the main loop gets to run the ticks.
    world.clock.advance(std::chrono::seconds(2));
    world.executor.runUntilIdle();
    EXPECT_NEAR(m.offset.get(), 12.15 * 0.1, 1e-6);
}

TEST_F(TeleprompterPlayback, AStoredZeroFontSizeStillScrollsForward) {
    layOutSections();
    m.pauseAtSections.set(false);
    for (double size : {0.0, -20.0}) {
        m.restart();
        m.fontSize.set(size);
        m.play();
        world.advance(1.0);
        EXPECT_GT(m.offset.get(), 0.0) << size;
        EXPECT_TRUE(std::isfinite(m.offset.get()));
    }
}

TEST_F(TeleprompterPlayback, PauseStopsTheTimerAndKeepsTheOffset) {
    layOutSections();
    m.pauseAtSections.set(false);
    m.play();
    world.advance(1.0);
    const double reached = m.offset.get();
    m.pause();
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_EQ(world.clock.pendingTimers(), 0u);
    world.advance(5.0);
    EXPECT_EQ(m.offset.get(), reached);

    // Playing again resumes from there, with no jump for the time paused.
    m.play();
    world.advance(TeleprompterModel::kTickInterval);
    EXPECT_NEAR(m.offset.get(), reached + 0.2025, 1e-6);
}

TEST_F(TeleprompterPlayback, EndsExactlyOnTheLastOffset) {
    layOutSections(300);
    m.pauseAtSections.set(false);
    m.offset.set(299.9);
    m.play();
    world.advance(TeleprompterModel::kTickInterval);
    EXPECT_EQ(m.offset.get(), 300.0);
    EXPECT_TRUE(m.reachedEnd.get());
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_EQ(world.clock.pendingTimers(), 0u);

    // Playing after the end starts from the top.
    m.play();
    EXPECT_EQ(m.offset.get(), 0.0);
    EXPECT_FALSE(m.reachedEnd.get());
    EXPECT_TRUE(m.isPlaying.get());
}

TEST_F(TeleprompterPlayback, BeforeLayoutTheFirstStepEndsAtTheTop) {
    m.play();
    world.advance(TeleprompterModel::kTickInterval);
    EXPECT_EQ(m.offset.get(), 0.0);
    EXPECT_TRUE(m.reachedEnd.get());
    EXPECT_FALSE(m.isPlaying.get());
}

TEST_F(TeleprompterPlayback, ABlankScriptDoesNotPlay) {
    m.script.set(u"  \n \t"_qs);
    m.play();
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_EQ(world.clock.pendingTimers(), 0u);
    EXPECT_EQ(logs.size(), 0u);
}

TEST_F(TeleprompterPlayback, PlayLogsTheLaidOutSectionStarts) {
    world.layOut({{0, 0}, {2, 100}});
    m.speed.set(42);
    m.offset.set(7.9);
    m.play();
    EXPECT_TRUE(logs.contains(LogLevel::log, "Teleprompter",
                              "[Teleprompter] play offset=7 speed=42 pauseAtSections=true "
                              "sections=[Optional(0), Optional(100), nil]"))
        << logs.dump();
}

TEST_F(TeleprompterPlayback, HoldsAtTheNearerSectionStartAndPassesTheOneItStartedOn) {
    layOutSections();
    m.play(); // on section A's start: exempt
    EXPECT_EQ(m.exemptSectionStart.get(), 0.0);
    m.tick(10); // 121.5 points: past B at 100 (C at 200 is out of reach)
    EXPECT_EQ(m.offset.get(), 100.0);
    EXPECT_TRUE(m.pausedAtSectionStart.get());
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_EQ(m.exemptSectionStart.get(), std::nullopt);
    EXPECT_TRUE(logs.contains("[Teleprompter] holding at section 2/3 offset=100")) << logs.dump();

    // Playing on from the hold passes B; the exemption lapses once more than half a point beyond it.
    m.play();
    EXPECT_FALSE(m.pausedAtSectionStart.get());
    EXPECT_EQ(m.exemptSectionStart.get(), 100.0);
    m.tick(0.03); // 100.3645
    EXPECT_EQ(m.exemptSectionStart.get(), 100.0);
    m.tick(0.03); // 100.729
    EXPECT_EQ(m.exemptSectionStart.get(), std::nullopt);

    // Two starts within one step: the nearer holds.
    m.pause();
    m.speed.set(10);
    m.offset.set(90);
    m.script.set(u"# A\ntext\n# B\n# C\ntext"_qs);
    world.layOut({{0, 0}, {2, 100}, {3, 110}});
    m.play();
    m.tick(1.0);
    EXPECT_EQ(m.offset.get(), 100.0);
}

TEST_F(TeleprompterPlayback, UserScrollWhileHoldingClearsTheHoldButDoesNotPlay) {
    layOutSections();
    m.play();
    m.tick(10);
    ASSERT_TRUE(m.pausedAtSectionStart.get());
    m.userScrolled(130);
    EXPECT_EQ(m.offset.get(), 130.0);
    EXPECT_FALSE(m.pausedAtSectionStart.get());
    EXPECT_FALSE(m.isPlaying.get());

    // Clamped to the text; a hundredth of a point is no move.
    m.userScrolled(-40);
    EXPECT_EQ(m.offset.get(), 0.0);
    m.exemptSectionStart.set(0.0);
    m.userScrolled(0.005);
    EXPECT_EQ(m.exemptSectionStart.get(), 0.0);
    m.userScrolled(5000);
    EXPECT_EQ(m.offset.get(), 1000.0);
}

TEST_F(TeleprompterPlayback, JumpsBetweenSections) {
    layOutSections();
    m.offset.set(40);
    m.jumpToSection(2);
    EXPECT_EQ(m.offset.get(), 200.0);
    EXPECT_TRUE(m.isPlaying.get());
    EXPECT_EQ(m.exemptSectionStart.get(), 200.0); // playback does not hold where it lands
    EXPECT_TRUE(logs.contains("[Teleprompter] jump to section 3/3 offset 40 \u2192 200 wasPlaying=false"))
        << logs.dump();

    logs.clear();
    m.nextSection();
    EXPECT_EQ(logs.texts(),
              std::vector<std::string>{"[Teleprompter] next section: already in the last section (3)"});
    EXPECT_EQ(m.offset.get(), 200.0);

    m.previousSection();
    EXPECT_EQ(m.offset.get(), 100.0);
    m.offset.set(20);
    m.previousSection(); // in the first section: back to its start, playing
    EXPECT_EQ(m.offset.get(), 0.0);
    EXPECT_TRUE(m.isPlaying.get());

    for (int index : {-1, 5}) {
        logs.clear();
        m.jumpToSection(index);
        EXPECT_EQ(logs.texts(),
                  std::vector<std::string>{"[Teleprompter] jump to section " + std::to_string(index + 1) +
                                           " ignored: only 3 sections"});
        EXPECT_EQ(m.offset.get(), 0.0);
    }
}

TEST_F(TeleprompterPlayback, AJumpBeforeLayoutWaitsForIt) {
    m.jumpToSection(1);
    EXPECT_EQ(m.pendingSectionJump.get(), 1);
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_TRUE(
        logs.contains("[Teleprompter] jump to section 2 parked: not laid out yet (offsets=[nil, nil, nil])"))
        << logs.dump();

    world.layOut({{0, 0}}, 40, 1000); // section B still has no frame
    m.performPendingSectionJump();
    EXPECT_EQ(m.pendingSectionJump.get(), 1);
    EXPECT_FALSE(m.isPlaying.get());

    layOutSections();
    m.performPendingSectionJump();
    EXPECT_EQ(m.pendingSectionJump.get(), std::nullopt);
    EXPECT_EQ(m.offset.get(), 100.0);
    EXPECT_TRUE(m.isPlaying.get());
}

TEST_F(TeleprompterPlayback, NextSectionBeforeLayoutParksTheSecondAndABlankScriptMovesNothing) {
    m.nextSection();
    EXPECT_EQ(m.pendingSectionJump.get(), 1);
    m.script.set(u" "_qs);
    m.pendingSectionJump.set(std::nullopt);
    m.nextSection();
    m.previousSection();
    EXPECT_EQ(m.pendingSectionJump.get(), std::nullopt);
}

TEST_F(TeleprompterPlayback, RestartGoesBackToTheTopAndStops) {
    layOutSections();
    m.play();
    m.tick(10);
    m.pendingSectionJump.set(1);
    m.restart();
    EXPECT_EQ(m.offset.get(), 0.0);
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_FALSE(m.pausedAtSectionStart.get());
    EXPECT_EQ(m.pendingSectionJump.get(), 1);
}

TEST_F(TeleprompterPlayback, FollowsTheRecordingTransport) {
    using E = RecordingTransportEvent;
    layOutSections();
    m.pauseAtSections.set(false);

    // A recording pause stops a running prompter, and the resume restarts it.
    m.handleRecordingEvent(E::live);
    EXPECT_TRUE(m.isPlaying.get());
    world.advance(1.0);
    m.handleRecordingEvent(E::paused);
    EXPECT_FALSE(m.isPlaying.get());
    EXPECT_TRUE(m.pausedByRecording());
    m.handleRecordingEvent(E::resumed);
    EXPECT_TRUE(m.isPlaying.get());
    EXPECT_FALSE(m.pausedByRecording());

    // A prompter the user paused stays paused through a recording pause and resume.
    m.pause();
    m.handleRecordingEvent(E::paused);
    EXPECT_FALSE(m.pausedByRecording());
    m.handleRecordingEvent(E::resumed);
    EXPECT_FALSE(m.isPlaying.get());

    for (E ending : {E::stopped, E::restarting}) {
        m.play();
        world.advance(1.0);
        m.handleRecordingEvent(E::paused);
        m.handleRecordingEvent(ending);
        EXPECT_EQ(m.offset.get(), 0.0);
        EXPECT_FALSE(m.isPlaying.get());
        EXPECT_FALSE(m.pausedByRecording());
    }

    // Without auto-start no event does anything.
    m.play();
    m.handleRecordingEvent(E::paused);
    ASSERT_TRUE(m.pausedByRecording());
    m.autoStartWithRecording.set(false);
    for (E event : {E::resumed, E::stopped, E::restarting, E::live}) {
        m.handleRecordingEvent(event);
        EXPECT_FALSE(m.isPlaying.get());
        EXPECT_TRUE(m.pausedByRecording());
    }
}

TEST_F(TeleprompterPlayback, PlayClosesTheHelp) {
    layOutSections();
    m.isShowingHelp.set(true);
    m.play();
    EXPECT_FALSE(m.isShowingHelp.get());
}

TEST_F(TeleprompterPlayback, TheTimerEndsWithTheModel) {
    layOutSections();
    m.play();
    world.model.reset();
    world.advance(1.0); // a tick must not reach the gone model
    EXPECT_EQ(world.clock.pendingTimers(), 0u);
}

} // namespace
} // namespace qv
