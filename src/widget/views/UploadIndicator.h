#pragma once

// Whether the camera bubble's "Uploading..." notice stays up, and the percentage it shows.
//
// States: hidden (not visible, no hide task), shown (visible, the queue has pending parts) and lingering
// (visible, the queue drained while no take is under way, a 5-second hide task pending). A new pending part
// returns to shown at once; the end of the linger goes to hidden. Draining while a take is under way hides at
// once. The high-water mark only grows while the indicator is up and is reset to 0 whenever it hides.

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/async/WeakToken.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>

class QWidget;
class QWindow;

namespace qv {

class SQLiteService;
struct WidgetCameraViewState;

/// Tells of each top-level window of the application going from covered or unmapped to visible on screen
/// (and back): the platform's occlusion change. Main thread.
class WindowVisibilityWatcher final : public QObject {
public:
    /// `changed(window, visible)` for every change of a top-level widget window's exposure.
    explicit WindowVisibilityWatcher(std::function<void(QWidget* window, bool visible)> changed,
                                     QObject* parent = nullptr);
    ~WindowVisibilityWatcher() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(QWidget*, bool)> changed_;
    std::vector<QPointer<QWindow>> exposed_;
};

/// The upload indicator of the camera bubble: keeps `uploadIndicatorVisible` and `uploadIndicatorHighWater`
/// of the view state up to date from the upload queue's published counters. Main thread: the queue's
/// counters are written there, and so is the view state.
class UploadIndicator {
public:
    static constexpr Clock::Duration kLinger = std::chrono::seconds(5);

    struct Dependencies {
        WidgetCameraViewState* state = nullptr;       // required
        std::shared_ptr<SQLiteService> sqliteService; // required
        /// Whether a take is recording, paused or preparing now.
        std::function<bool()> isTakeInProgress; // required
        Executor* mainExecutor = nullptr;       // MainExecutor::get()
        Clock* clock = nullptr;                 // Clock::current()
        /// Watch the application's windows for the widget window coming back into view (the bubble on
        /// screen does; a test may drive windowVisibilityChanged itself).
        bool watchWindows = true;
    };

    explicit UploadIndicator(Dependencies dependencies);
    ~UploadIndicator();
    UploadIndicator(const UploadIndicator&) = delete;
    UploadIndicator& operator=(const UploadIndicator&) = delete;

    /// The bubble came on screen: starts following the queue's counters.
    void appear();
    void updateUploadIndicator(bool hasPending);
    /// A window's visibility changed: the widget window (or one without an identifier) coming into view
    /// re-reads the queue's counters (resync).
    void windowVisibilityChanged(QWidget* window, bool visible);
    /// Re-reads the counters from the database and corrects the indicator, logging what it corrected.
    Task<void> resync();

    bool hasHideTask() const { return hideTask_.has_value(); }
    /// How many resyncs the window changes started.
    std::size_t resyncsStarted() const { return resyncsStarted_; }

private:
    Dependencies d_;
    std::optional<TaskHandle<void>> hideTask_;
    std::optional<bool> hasPending_;
    std::vector<ObserverToken> observers_;
    std::vector<TaskHandle<void>> resyncs_;
    std::size_t resyncsStarted_ = 0;
    std::unique_ptr<WindowVisibilityWatcher> watcher_;
    WeakToken alive_;
};

} // namespace qv
