/*
 * Checks how key events turn into rows of keyboard_activity.csv: which of them count, when a span
 * is closed and written, and what happens when the file cannot be created or written. The tests
 * play the key listener themselves: the fixture keeps the callback that the logger hands to its
 * listener factory and calls it with made-up events. Time comes from a manual clock, so spans and
 * the idle timeout land on exact values without real waiting. The results are read back from a
 * real file in a temporary folder.
 */
#include "ActivityLoggingTestSupport.h"
#include "SessionTestSupport.h"

#include "core/recording/MasterClock.h"
#include "platform/base/Error.h"
#include "support/StrandChecks.h"
#include "support/TempDir.h"
#include "widget/session/KeyboardLogging.h"
#include "widget/targets/OwnWindowRegistry.h"

#include <cmath>

namespace qv::session_test {
namespace {

using namespace std::chrono_literals;

class KeyboardLoggingTest : public ManualWorld {
protected:
    TempDir folder{"qv-keyboard"};
    OwnWindowRegistry registry;
    // Empty until the logger calls the listener factory below, so start a take before sending
    // events.
    KeyboardLogging::Deliver deliver;
    int listeners = 0;
    std::shared_ptr<KeyboardLogging> logger = KeyboardLogging::make({&executor, &clock,
                                                                     [this](KeyboardLogging::Deliver d) {
                                                                         deliver = std::move(d);
                                                                         ++listeners;
                                                                         return std::make_shared<int>(0);
                                                                     },
                                                                     &registry});
    // Reads the manual clock, so the times in the file follow clock.advance exactly.
    std::shared_ptr<MasterClock> masterClock = std::make_shared<MasterClock>(clock);
    // A window at (100, 100) of 800 x 600 on a 1920 x 1080 display.
    std::shared_ptr<RectBounds> bounds =
        std::make_shared<RectBounds>(Rect{0, 0, 1920, 1080}, Rect{100, 100, 800, 600}, 1.0);

    std::filesystem::path file() const { return folder / "keyboard_activity.csv"; }
    void start() { run(logger->start(folder.path(), masterClock, bounds)); }
    void stop() { run(logger->stop()); }
    /// Key events every 100 ms from now for `seconds`, the pointer at `where`.
    void typeFor(double seconds, Point where = {200, 200}) {
        // Both ends get an event: 3.5 seconds give 35 steps and 36 events, the first at once and
        // the last 3.5 s later. Rounding keeps a product that falls just under a whole number from
        // losing a step.
        const int steps = static_cast<int>(std::lround(seconds * 10));
        for (int i = 0; i <= steps; ++i) {
            if (i > 0) {
                clock.advance(100ms, executor);
            }
            deliver({KeyboardLogging::KeyEventData::Type::keyDown, 0, where, false});
            // Lets the logger handle the event before the clock moves on to the next one.
            executor.runUntilIdle();
        }
    }
    void quiet(std::chrono::milliseconds span) { clock.advance(span, executor); }
};

// Brackets the idle timeout to the millisecond: the last key falls at 13.5, so the span is still
// open at 15.499 and is written at 15.5. Its end is the time of the last key, not the moment the
// timeout fires.
TEST_F(KeyboardLoggingTest, TypingBecomesOneSpanWrittenWhenTwoQuietSecondsCloseIt) {
    start();
    quiet(10s);
    typeFor(3.5); // 10.0 to 13.5 on the master clock
    quiet(1999ms);
    EXPECT_EQ(contents(file()), "") << "the header waits for the first write";
    quiet(1ms);
    EXPECT_EQ(lines(file()), (std::vector<std::string>{"start_time,end_time,duration", "10.0,13.5,3.5"}));

    // An isolated key press is no span.
    typeFor(0.3);
    // The burst was four events over 0.3 s. Neither the timeout nor the stop may add a row for it,
    // whereas the 0.8 s span in the stop test is kept.
    quiet(5s);
    stop();
    EXPECT_EQ(lines(file()).size(), 2u);
}

// Each burst lasts 1.0 s, long enough to become a row if its events counted. The header alone at
// the end shows that none did, and that a take without spans still gets its header by the time it
// stops.
TEST_F(KeyboardLoggingTest, OnlyKeysWithThePointerOverTheRecordingAndOutsideTheTeleprompterCount) {
    start();
    typeFor(1.0, {50, 50});    // beside the window
    typeFor(1.0, {2500, 300}); // on another display
    registry.setTeleprompterHasKeyFocus(true);
    typeFor(1.0, {200, 200});
    registry.setTeleprompterHasKeyFocus(false);
    quiet(3s);
    stop();
    EXPECT_EQ(lines(file()), (std::vector<std::string>{"start_time,end_time,duration"}));
}

TEST_F(KeyboardLoggingTest, StopWritesTheOpenSpanAndLateTimersOfTheTakeDoNothing) {
    start();
    quiet(1s);
    typeFor(0.8);
    // Comes right after the last key, so the span from 1.0 to 1.8 is closed by the stop and not by
    // two quiet seconds.
    stop();
    EXPECT_EQ(lines(file()), (std::vector<std::string>{"start_time,end_time,duration", "1.0,1.8,0.8"}));
    EXPECT_EQ(listeners, 1);
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the idle timer ends with the stop, before its logger may go";
    // A key event the listener had under way, and the idle timer, belong to the stopped take.
    deliver({KeyboardLogging::KeyEventData::Type::keyDown, 0, {200, 200}, false});
    // Well past the two-second timeout, so a timer left over from the take would have fired by
    // now.
    quiet(5s);
    EXPECT_EQ(lines(file()).size(), 2u);
}

TEST_F(KeyboardLoggingTest, ANewTakeReplacesTheFileAndAFolderThatIsMissingFailsTheStart) {
    start();
    typeFor(1.0);
    quiet(3s);
    stop();
    ASSERT_EQ(lines(file()).size(), 2u);
    // The second take has no typing, so a file of one line proves that the first take's row is
    // gone.
    start();
    stop();
    EXPECT_EQ(lines(file()), (std::vector<std::string>{"start_time,end_time,duration"}));

    try {
        // The folder does not exist and start must not create it; the error has to name the full
        // path of the file.
        run(logger->start(folder / "gone", masterClock, bounds));
        FAIL() << "started without a file";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "KeyboardLogging");
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.description(), "Could not create keyboard_activity.csv at " +
                                           (folder / "gone" / "keyboard_activity.csv").string());
    }
}

TEST_F(KeyboardLoggingTest, TheFileIsReadableByTheUserAloneEvenWhereAnOpenerOneWas) {
    NoUmask open;
    std::ofstream(file()) << "an earlier take's\n";
    // The mode passed when opening a file applies only if that creates it, so merely truncating
    // this one would leave it readable by others.
    std::filesystem::permissions(file(), std::filesystem::perms(0644));
    start();
    typeFor(1.0);
    quiet(3s);
    stop();
    EXPECT_EQ(permissions(file()), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(lines(file()).size(), 2u);
}

TEST_F(KeyboardLoggingTest, AFailingWriteIsLoggedOnceAndTheTakeGoesOn) {
    start();
    typeFor(1.0);
    quiet(3s); // the header and the first span are written
    const auto written = std::filesystem::file_size(file());
    {
        // The limit equals the present size, so a write that would make the file longer fails. The
        // stop stays inside this scope to meet the full disk too; leaving the scope lifts the
        // limit for the next take.
        FileSizeLimit full(written);
        for (int i = 0; i < 3; ++i) {
            typeFor(1.0);
            quiet(3s);
        }
        stop();
    }
    EXPECT_EQ(std::filesystem::file_size(file()), written);
    int failures = 0;
    for (const auto& line : logs.lines("KeyboardLogging")) {
        failures += line.text.find("Writing keyboard_activity.csv failed") != std::string::npos ? 1 : 0;
    }
    // Three spans closed while the disk was full, yet the log holds a single line for the take.
    EXPECT_EQ(failures, 1);
    // The next take writes again.
    start();
    typeFor(1.0);
    quiet(3s);
    stop();
    EXPECT_EQ(lines(file()).size(), 2u);
}

// GoogleTest runs suites whose names end in DeathTest before the others, hence a suite of its own
// on the same fixture.
class KeyboardLoggingDeathTest : public KeyboardLoggingTest {};

TEST_F(KeyboardLoggingDeathTest, AKeyEventHandledOffItsStrandStopsADebugBuild) {
    QV_SKIP_WITHOUT_STRAND_CHECKS();
    // Runs the binary anew for the child instead of continuing from a fork, which would be
    // unreliable with other threads alive.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, so it makes its own logger and leaves the parent's
    // members untouched. The logger and the awaiting task sit on different executors, so both are
    // drained to get the start through before the event is handed on. The text the child prints as
    // it dies must contain isCurrent.
    EXPECT_DEATH(
        {
            test::UnmarkedExecutor offStrand;
            KeyboardLogging::Deliver handOn;
            auto offLogger = KeyboardLogging::make({&offStrand, &clock,
                                                    [&handOn](KeyboardLogging::Deliver d) {
                                                        handOn = std::move(d);
                                                        return std::make_shared<int>(0);
                                                    },
                                                    &registry});
            auto started = spawn(executor, offLogger->start(folder.path(), masterClock, bounds));
            executor.runUntilIdle();
            offStrand.runUntilIdle();
            handOn({KeyboardLogging::KeyEventData::Type::keyDown, 0, {200, 200}, false});
            offStrand.runUntilIdle();
        },
        "isCurrent");
}

// A whole number keeps a decimal part, so 3 becomes 3.0, while 5e-05 stays in exponent form. The
// sum of 0.1 and 0.2 needs all its digits, since 0.3 would read back as a different double.
TEST_F(KeyboardLoggingTest, NumbersAreTheShortestRoundTripWithAPointOrAnExponent) {
    const std::vector<std::pair<double, std::string>> cases{{3.0, "3.0"},
                                                            {12.25, "12.25"},
                                                            {0.0, "0.0"},
                                                            {5e-05, "5e-05"},
                                                            {0.1 + 0.2, "0.30000000000000004"},
                                                            {1234567.5, "1234567.5"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(KeyboardLogging::formatSeconds(value), text);
        // Compared exactly, not nearly: the text must give back the very same double.
        EXPECT_EQ(std::stod(text), value);
    }
}

} // namespace
} // namespace qv::session_test
