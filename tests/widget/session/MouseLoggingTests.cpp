/*
 * Feeds hand-made mouse events to a MouseLogging and compares the CSV rows it leaves in a
 * temporary folder. A fake listener stores the logger's Deliver callback, event() calls it and
 * drains the executor, and a manual clock sets each timestamp. start() has to come before event(),
 * because the callback arrives only then, and stop() comes before the file is read. The tests
 * cover the conversion to video pixels, the limits on moves and cursor samples, points that are
 * left out, failures of the listener and the file, file permissions and the strand check.
 */
#include "ActivityLoggingTestSupport.h"
#include "SessionTestSupport.h"

#include "core/recording/MasterClock.h"
#include "platform/base/Error.h"
#include "support/StrandChecks.h"
#include "support/TempDir.h"
#include "widget/session/MouseLogging.h"
#include "widget/targets/OwnWindowRegistry.h"

#include <stdexcept>

namespace qv::session_test {
namespace {

using namespace std::chrono_literals;

class MouseLoggingTest : public ManualWorld {
protected:
    TempDir folder{"qv-mouse"};
    OwnWindowRegistry registry;
    // Filled by the fake listener while the logger starts, so event() depends on an earlier
    // start().
    MouseLogging::Deliver deliver;
    bool listenerFails = false;
    std::string cursor = "arrow";
    int cursorSamples = 0;
    // Declared after the registry, the flag and the cursor fields, because its callbacks use them
    // through this and it holds a plain pointer to the registry.
    std::shared_ptr<MouseLogging> logger =
        MouseLogging::make({&executor,
                            [this](MouseLogging::Deliver d) {
                                // Read when the listener is asked for, not when the logger is
                                // made, so a test can still set the flag just before start().
                                if (listenerFails) {
                                    throw std::runtime_error("no XInput 2");
                                }
                                deliver = std::move(d);
                                // The logger only needs some object to hold as its listener; the
                                // tests never look inside this one.
                                return std::make_shared<int>(0);
                            },
                            [this] {
                                ++cursorSamples;
                                return cursor;
                            },
                            &registry});
    // Built on the fixture's manual clock, so the timestamps in the file move only when a test
    // advances that clock.
    std::shared_ptr<MasterClock> masterClock = std::make_shared<MasterClock>(clock);
    // A window at (100, 100) of 800 x 600 on a 1920 x 1080 display recorded at 2 pixels per point.
    std::shared_ptr<RectBounds> bounds =
        std::make_shared<RectBounds>(Rect{0, 0, 1920, 1080}, Rect{100, 100, 800, 600}, 2.0);

    std::filesystem::path file() const { return folder / "mouse_activity.csv"; }
    void start() { run(logger->start(folder.path(), masterClock, bounds)); }
    void stop() { run(logger->stop()); }
    void event(int code, Point where) {
        deliver({code, where, 0});
        // Finishes the work the event queued before the test advances the clock or changes the
        // cursor for the next event.
        executor.runUntilIdle();
    }
};

TEST_F(MouseLoggingTest, ClicksMovesAndCursorChangesBecomeRowsInVideoPixels) {
    start();
    clock.advance(2s);
    event(MouseLogging::kLeftMouseDown, {100, 100}); // the window's corner
    clock.advance(5ms);
    // The window's origin is taken off and the rest scaled by 2: (150 - 100) * 2 = 100 and (125 -
    // 100) * 2 = 50.
    event(MouseLogging::kLeftMouseUp, {150, 125});
    clock.advance(5ms);
    // Only 5 ms after the button went up, yet it gets a row: clicks don't count towards the
    // spacing between moves.
    event(MouseLogging::kMouseMoved, {151, 125});
    clock.advance(5ms);
    event(MouseLogging::kLeftMouseDragged, {152, 125}); // 5 ms after a move: dropped
    clock.advance(100ms);
    // The next move comes 105 ms after the last logged one, at 2.010 + 0.105 = 2.115, late enough
    // to sample the cursor again. The CursorChanged row is written before the move's own row, with
    // the same position and time.
    cursor = "pointingHand";
    event(MouseLogging::kMouseMoved, {160, 130});
    clock.advance(10ms);
    event(MouseLogging::kRightMouseDown, {160, 130});
    stop();
    EXPECT_EQ(lines(file()),
              (std::vector<std::string>{
                  "event_type,x,y,cursor_type,timestamp", "LeftMouseDown,0.0,0.0,arrow,2.000",
                  "LeftMouseUp,100.0,50.0,arrow,2.005", "MouseMoved,102.0,50.0,arrow,2.010",
                  "CursorChanged,120.0,60.0,pointingHand,2.115", "MouseMoved,120.0,60.0,pointingHand,2.115",
                  "RightMouseDown,120.0,60.0,pointingHand,2.125"}));
}

TEST_F(MouseLoggingTest, TheCursorIsSampledAtMostTenTimesASecondDuringMoves) {
    start();
    // Samples taken while starting are subtracted, so the test counts only those caused by moves.
    const int atStart = cursorSamples;
    for (int i = 0; i < 100; ++i) {
        clock.advance(10ms);
        event(MouseLogging::kMouseMoved, {200.0 + i, 200});
    }
    // One second of moves: the first move samples, then every tenth of a second.
    EXPECT_EQ(cursorSamples - atStart, 10);
    stop();
    // The header and 100 moves make 101 lines; the cursor stays "arrow", so no CursorChanged row
    // is added.
    EXPECT_EQ(lines(file()).size(), 101u) << "10 ms apart, every move is a row";
}

TEST_F(MouseLoggingTest, EventsOverOwnWindowsOrOffTheRecordingAreLeftOut) {
    registry.setFrame(kTeleprompterWindowName, Rect{300, 300, 200, 200});
    start();
    // This point lies inside the recorded window as well, so only the registered frame can keep it
    // out of the file.
    event(MouseLogging::kLeftMouseDown, {350, 350}); // the teleprompter
    event(MouseLogging::kLeftMouseDown, {50, 50});   // beside the window
    event(MouseLogging::kLeftMouseDown, {2000, 50}); // another display
    // The window spans x from 100 to 900 and y from 100 to 700 with the end values excluded, so
    // (900, 700) is the first point past its far corner.
    event(MouseLogging::kLeftMouseDown, {900, 700}); // the window's far edges are outside it
    stop();
    EXPECT_EQ(lines(file()), (std::vector<std::string>{"event_type,x,y,cursor_type,timestamp"}));
}

TEST_F(MouseLoggingTest, WithoutInputTheFileKeepsItsHeaderAndTheTakeGoesOn) {
    // The listener throws during start(), but start() still completes: the failure becomes an
    // error in the log and a file with nothing but its header.
    listenerFails = true;
    start();
    EXPECT_TRUE(logs.contains(LogLevel::error, "MouseLogging",
                              "[MouseLogging] CGEvent.tapCreate failed — mouse activity will not be logged "
                              "(Accessibility permission missing/revoked?)"));
    stop();
    EXPECT_EQ(lines(file()), (std::vector<std::string>{"event_type,x,y,cursor_type,timestamp"}));

    try {
        // The "gone" folder was never created, so the file can't be opened. Unlike a missing
        // listener, this makes start() throw, even though the listener would fail here too.
        run(logger->start(folder / "gone", masterClock, bounds));
        FAIL() << "started without a file";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "MouseLogging");
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.description(), "Could not create mouse_activity.csv at " +
                                           (folder / "gone" / "mouse_activity.csv").string());
    }
}

TEST_F(MouseLoggingTest, TheFileIsReadableByTheUserAloneEvenWhereAnOpenerOneWas) {
    NoUmask open;
    std::ofstream(file()) << "an earlier take's\n";
    // A file that already exists keeps its mode when it is merely reopened, so the logger has to
    // narrow 0644 itself or replace the file.
    std::filesystem::permissions(file(), std::filesystem::perms(0644));
    start();
    clock.advance(1s);
    event(MouseLogging::kLeftMouseDown, {200, 200});
    stop();
    EXPECT_EQ(permissions(file()), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The header and one click: the earlier take's line must not survive.
    EXPECT_EQ(lines(file()).size(), 2u);
}

TEST_F(MouseLoggingTest, AFailingWriteIsLoggedOnceAndLaterEventsAreDropped) {
    start();
    clock.advance(1s);
    event(MouseLogging::kLeftMouseDown, {200, 200}); // written at once: a second has passed
    const auto written = std::filesystem::file_size(file());
    ASSERT_GT(written, 0u);
    {
        // The limit equals the current size, so any further byte fails to be written. It stays in
        // force through stop(), which covers a last write made while closing.
        FileSizeLimit full(written);
        for (int i = 0; i < 5; ++i) {
            clock.advance(1s);
            event(MouseLogging::kLeftMouseDown, {200, 200});
        }
        stop();
    }
    EXPECT_EQ(std::filesystem::file_size(file()), written);
    int failures = 0;
    for (const auto& line : logs.lines("MouseLogging")) {
        failures += line.text.find("Writing mouse_activity.csv failed") != std::string::npos ? 1 : 0;
    }
    // Five clicks follow the limit, but only the first failed write may reach the log.
    EXPECT_EQ(failures, 1);
}

// GoogleTest runs suites whose names end in DeathTest before the others, which is why this one has
// a name of its own.
class MouseLoggingDeathTest : public MouseLoggingTest {};

TEST_F(MouseLoggingDeathTest, AnEventHandledOffItsStrandStopsADebugBuild) {
    QV_SKIP_WITHOUT_STRAND_CHECKS();
    // The threadsafe style starts the test binary afresh for the child process instead of only
    // forking, which matters once threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            test::UnmarkedExecutor offStrand;
            MouseLogging::Deliver handOn;
            auto offLogger = MouseLogging::make({&offStrand,
                                                 [&handOn](MouseLogging::Deliver d) {
                                                     // Kept in a local so the block can deliver an event
                                                     // itself. The logger's work then runs on an executor
                                                     // that doesn't mark itself as current, and the
                                                     // strand check is expected to end the process with
                                                     // "isCurrent" in its message.
                                                     handOn = std::move(d);
                                                     return std::make_shared<int>(0);
                                                 },
                                                 [] { return std::string("arrow"); }, &registry});
            auto started = spawn(executor, offLogger->start(folder.path(), masterClock, bounds));
            executor.runUntilIdle();
            offStrand.runUntilIdle();
            handOn({MouseLogging::kLeftMouseDown, {200, 200}, 0});
            offStrand.runUntilIdle();
        },
        "isCurrent");
}

TEST_F(MouseLoggingTest, ThemeCursorNamesMapToTheFilesNames) {
    // Several theme names may share one file name, as "hand2" and "pointer" do, and a name without
    // a mapping, such as "watch", becomes "custom_or_unknown".
    const std::vector<std::pair<std::string, std::string>> cases{{"left_ptr", "arrow"},
                                                                 {"xterm", "iBeam"},
                                                                 {"hand2", "pointingHand"},
                                                                 {"pointer", "pointingHand"},
                                                                 {"sb_h_double_arrow", "resizeLeftRight"},
                                                                 {"not-allowed", "operationNotAllowed"},
                                                                 {"col-resize", "columnResize"},
                                                                 {"", "custom_or_unknown"},
                                                                 {"watch", "custom_or_unknown"}};
    for (const auto& [theme, name] : cases) {
        EXPECT_EQ(MouseLogging::cursorType(theme), name) << theme;
    }
}

} // namespace
} // namespace qv::session_test
