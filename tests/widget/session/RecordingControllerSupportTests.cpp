/*
 * Checks activity logging at two levels. The first test asks the controller whether and in what
 * order it starts its loggers, using doubles that write to a shared journal. The second leaves the
 * controller out and puts the real mouse and keyboard loggers behind their seams, which get the
 * take's clock and the recorded region from callbacks when they start. Its listeners deliver no
 * events, so the outcome is visible in which files exist and in their header rows.
 */
#include "ActivityLoggingTestSupport.h"
#include "ControllerTestSupport.h"

#include "core/foundation/Preferences.h"
#include "platform/base/Error.h"
#include "widget/session/ActivityLoggerSeam.h"
#include "widget/session/KeyboardLogging.h"
#include "widget/session/MouseLogging.h"

namespace qv::session_test {
namespace {

// Records the starts and stops of one logger into a shared journal; can refuse to start.
class JournalLogger final : public RecordingActivityLogger {
public:
    // The journal is held by reference, so it has to outlive the logger.
    JournalLogger(std::string name, std::vector<std::string>& journal)
        : name_(std::move(name)), journal_(journal) {}
    // Read at each start, not at construction, so a test can switch it on after the controller has
    // been built.
    bool fails = false;

    Task<void> start(std::filesystem::path, Size) override {
        // The throw comes before the journal entry, so a refused start leaves no trace in the
        // journal.
        if (fails) {
            throw Error("MouseLogging", 1,
                        "Could not create mouse_activity.csv at /nowhere/mouse_activity.csv");
        }
        journal_.push_back(name_ + " start");
        co_return;
    }
    Task<void> stop() override {
        journal_.push_back(name_ + " stop");
        co_return;
    }

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

class RecordingControllerSupportTest : public ControllerWorld {
protected:
    // Declared before the loggers because their initializers bind to it; one list for both is what
    // makes their relative order visible.
    std::vector<std::string> journal;
    std::shared_ptr<JournalLogger> mouse = std::make_shared<JournalLogger>("mouse", journal);
    std::shared_ptr<JournalLogger> keyboard = std::make_shared<JournalLogger>("keyboard", journal);

    // The controller gets the same objects the fixture keeps, so setting `mouse->fails` later
    // affects a controller that already exists.
    void configure(RecordingControllerDependencies& d) override {
        d.mouseLogging = mouse;
        d.keyboardLogging = keyboard;
    }
};

TEST_F(RecordingControllerSupportTest, ActivityLoggingStartsMouseThenKeyboardOnlyWhenTheUserTurnedItOn) {
    run(controller->startActivityLogging(folder.path(), Size{1920, 1080}));
    defaults->set(kLogEventsKey, std::string("true")); // not a Boolean: still off
    run(controller->startActivityLogging(folder.path(), Size{1920, 1080}));
    EXPECT_TRUE(journal.empty());

    defaults->set(kLogEventsKey, true);
    run(controller->startActivityLogging(folder.path(), Size{1920, 1080}));
    EXPECT_EQ(journal, (std::vector<std::string>{"mouse start", "keyboard start"}));

    // A mouse logger that cannot start leaves the keyboard off too; the take goes on.
    journal.clear();
    mouse->fails = true;
    // The keyboard double would start if asked, so an empty journal shows it was not asked. The
    // mouse's error ends as a log line and does not reach the caller of `startActivityLogging`.
    run(controller->startActivityLogging(folder.path(), Size{1920, 1080}));
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(logs.contains(LogLevel::error, "RecordingController",
                              "[RecordingController] Event logging Could not create mouse_activity.csv at "
                              "/nowhere/mouse_activity.csv"));
}

TEST_F(RecordingControllerSupportTest, ALoggerSeamStartsOverTheTakesClockAndRegionOrNotAtAll) {
    // Null stands for a take without a recorded region. The bounds callback captures this variable
    // by reference, so assigning it later changes what both seams see without building them again.
    std::shared_ptr<const ActivityBounds> region;
    auto takeClock = std::make_shared<MasterClock>(clock);
    ActivityLoggingSources sources{[takeClock] { return takeClock; },
                                   [&region](Size) {
                                       return region;
                                   }};
    KeyboardLogging::Environment environment;
    environment.executor = &executor;
    environment.clock = &clock;
    // Drops the deliver callback and returns a plain token in place of a real listener, so no key
    // event reaches the logger.
    environment.listen = [](KeyboardLogging::Deliver) {
        return std::make_shared<int>(0);
    };
    // The two seams differ in their last argument, false here and true for the mouse, and the test
    // expects a single warning from both starts together.
    ActivityLoggerSeam<KeyboardLogging> keyboardSeam(KeyboardLogging::make(environment), sources, false);
    MouseLogging::Environment mouseEnvironment;
    mouseEnvironment.executor = &executor;
    mouseEnvironment.listen = [](MouseLogging::Deliver) {
        return std::make_shared<int>(0);
    };
    mouseEnvironment.currentCursor = [] {
        return std::string("arrow");
    };
    ActivityLoggerSeam<MouseLogging> mouseSeam(MouseLogging::make(mouseEnvironment), sources, true);

    // No recorded region (a camera-only take): no files, one warning for the pair.
    run(mouseSeam.start(folder.path(), Size{1920, 1080}));
    run(keyboardSeam.start(folder.path(), Size{1920, 1080}));
    EXPECT_FALSE(std::filesystem::exists(folder / "mouse_activity.csv"));
    EXPECT_FALSE(std::filesystem::exists(folder / "keyboard_activity.csv"));
    // Counts exact matches because a check for mere presence would also pass if each seam had
    // logged the warning.
    int warnings = 0;
    for (const auto& line : logs.lines("RecordingController")) {
        warnings +=
            line.text == "[RecordingController] Activity logging skipped — no bounds handler (camera-only, "
                         "or keyDisplayId unresolved)"
                ? 1
                : 0;
    }
    EXPECT_EQ(warnings, 1);
    // A stop has to be harmless after a start that opened nothing, and the same seams must still
    // be able to start afterwards.
    run(mouseSeam.stop());
    run(keyboardSeam.stop());

    region = std::make_shared<RectBounds>(Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}, 1.0);
    run(mouseSeam.start(folder.path(), Size{1920, 1080}));
    run(keyboardSeam.start(folder.path(), Size{1920, 1080}));
    run(mouseSeam.stop());
    run(keyboardSeam.stop());
    // With no events delivered, a file holding just its header row proves that the logger opened
    // it and closed it again.
    EXPECT_EQ(lines(folder / "mouse_activity.csv"),
              (std::vector<std::string>{"event_type,x,y,cursor_type,timestamp"}));
    EXPECT_EQ(lines(folder / "keyboard_activity.csv"),
              (std::vector<std::string>{"start_time,end_time,duration"}));
}

} // namespace
} // namespace qv::session_test
