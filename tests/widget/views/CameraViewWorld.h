#pragma once

// The camera bubble's inputs for the views' tests: a real upload queue in a SQLite file of a private data
// folder, a session state, the paused flag and the bubble's view state, on the test program's Qt main
// executor with a manual clock for every timed step.

#include "core/queue/SQLiteService.h"
#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/base/Observable.h"
#include "support/TempDir.h"
#include "support/ui/QtTestApp.h"
#include "widget/viewmodel/RecordingState.h"
#include "widget/views/WidgetCameraViewState.h"

#include <cstdlib>
#include <memory>

namespace qv::test {

/// Points $XDG_DATA_HOME (the program's Library folder) at a fresh folder for its life.
class PrivateDataFolder {
public:
    PrivateDataFolder() {
        if (const char* value = std::getenv("XDG_DATA_HOME")) {
            previous_ = value;
        }
        setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    }
    ~PrivateDataFolder() {
        if (previous_.empty()) {
            unsetenv("XDG_DATA_HOME");
        } else {
            setenv("XDG_DATA_HOME", previous_.c_str(), 1);
        }
    }

private:
    TempDir dir_{"qv-views"};
    std::string previous_;
};

struct CameraViewWorld {
    PrivateDataFolder data;
    ManualClock clock;
    std::shared_ptr<SQLiteService> queue = SQLiteService::create(false);
    std::shared_ptr<RecordingState> recording = std::make_shared<RecordingState>();
    Observable<bool> isPaused{false};
    WidgetCameraViewState state;

    bool takeInProgress() const { return isTakeInProgress(recording->sessionState(), isPaused.get()); }
    /// Moves the manual clock on and runs what its timers woke on the main loop.
    void advance(Clock::Duration step) {
        clock.advance(step);
        settleEvents();
    }
};

} // namespace qv::test
