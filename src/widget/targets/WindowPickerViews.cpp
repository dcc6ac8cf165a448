#include "widget/targets/WindowPickerViews.h"

#include "core/foundation/Preferences.h"
#include "core/model/BackendRecords.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Error.h"
#include "platform/capture/X11Desktop.h"
#include "platform/desktop/WorkspaceWatcher.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/HoverTracking.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace qv {
WindowPickerServices x11PickerPlatform(std::string display, Executor& mainExecutor) {
    WindowPickerServices services;
    services.screens = [] {
        return QtCaptureWindowLayer().screens();
    };
    services.visibleFrame = [display](const ScreenDescription& screen) {
        return visibleFrameOnX(display, screen);
    };
    services.isWindowFullScreen = [display](std::uint32_t windowID) {
        return isWindowFullScreenOnX(display, windowID);
    };
    services.clickInterception = x11ClickInterception(display, mainExecutor);
    services.observeWorkspaceChanges = [display](std::function<void()> onChange) {
        // The picker subscribes as the program starts, and the watcher's connection to the display takes
        // round trips to the X server: it is made on a pool thread, so the first window is not held up by it.
        // A switch matters once the person picks, long after.
        struct Held {
            std::mutex mutex;
            std::condition_variable opened;
            bool opening = true;
            bool dropped = false;
            std::unique_ptr<WorkspaceWatcher> watcher;
        };
        auto held = std::make_shared<Held>();
        ThreadPool::io().post([held, display, onChange = std::move(onChange)]() mutable {
            bool dropped = false;
            {
                std::lock_guard lock(held->mutex);
                dropped = held->dropped;
            }
            std::unique_ptr<WorkspaceWatcher> watcher;
            try {
                if (!dropped) {
                    watcher = WorkspaceWatcher::open(display, std::move(onChange));
                }
            } catch (const Error&) {
                // No display: no switches to tell of.
            }
            std::lock_guard lock(held->mutex);
            held->watcher = std::move(watcher);
            held->opening = false;
            held->opened.notify_all();
        });
        // Dropping the token drops the watcher with it, after waiting out a connection being made, so that no
        // call comes once it is dropped.
        return ObserverToken([held] {
            std::unique_ptr<WorkspaceWatcher> watcher;
            std::unique_lock lock(held->mutex);
            held->dropped = true;
            held->opened.wait(lock, [&] { return !held->opening; });
            watcher = std::move(held->watcher);
        });
    };
    services.keyMonitor = XInputKeyEventTap::factory(display, mainExecutor);
    services.savedArea = [](const std::string& displayId) -> std::optional<Rect> {
        if (auto area = savedRecordArea<RecordArea>(displayId)) {
            return area->rectangle;
        }
        return std::nullopt;
    };
    services.saveArea = [](const std::string& displayId, const Rect& area) {
        saveRecordArea(RecordArea{displayId, area});
    };
    services.icons = &IconCache::shared();
    services.windowList = &WindowListCache::shared();
    services.notifications = &NotificationCenter::defaultCenter();
    services.activateApplication = [display](pid_t, std::uint32_t windowID) {
        activateWindowOnX(display, windowID);
    };
    services.mainExecutor = &mainExecutor;
    services.clock = &Clock::system();
    return services;
}

void activateWindowOnX(const std::string& display, std::uint32_t windowID) {
    // Nothing to activate without the display.
    X11Desktop::activateWindow(display, windowID);
}

} // namespace qv
