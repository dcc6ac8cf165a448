/*
 * Keeps the upload notice's visibility and its highest percentage in step with the queue's
 * published counters. appear() subscribes to them, and updateUploadIndicator() turns the pending
 * flag into a show, an immediate hide or a delayed hide through hideTask_. Separately, an
 * application-wide event filter reports windows coming into view, which starts resync(): it has
 * the queue re-read its status, waits for the posted counters and corrects the view state. The
 * coroutines hold a weak handle from alive_, since they may resume after the indicator is gone.
 */
#include "widget/views/UploadIndicator.h"

#include "core/foundation/QuorviaLogger.h"
#include "core/queue/SQLiteService.h"
#include "coreui/WindowID.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Continuation.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Sleep.h"
#include "widget/views/WidgetCameraViewState.h"

#include <algorithm>
#include <string>

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace qv {
namespace {

const char* text(bool value) {
    return value ? "true" : "false";
}

/// Continues the awaiting task after what is already queued on `executor` has run (the queue publishes its
/// re-read counters by posting them there).
Task<void> afterQueued(Executor& executor) {
    co_await withContinuation<void>([&executor](Continuation<void> continuation) {
        // The resumption is queued behind the posts already waiting, so this relies on the
        // executor running them in order.
        executor.post([continuation] { continuation.resume(); });
    });
}

} // namespace

WindowVisibilityWatcher::WindowVisibilityWatcher(std::function<void(QWidget*, bool)> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
    // A filter on the application object sees the events of all its main-thread objects, so
    // eventFilter() rejects the unwanted ones first.
    qApp->installEventFilter(this);
}

WindowVisibilityWatcher::~WindowVisibilityWatcher() {
    // qApp is null once the application object has been destroyed, and there is then nothing to
    // unregister from.
    if (qApp) {
        qApp->removeEventFilter(this);
    }
}

bool WindowVisibilityWatcher::eventFilter(QObject* watched, QEvent* event) {
    // isWindowType() is true only for a QWindow, which is what makes the cast below valid.
    if (event->type() != QEvent::Expose || !watched->isWindowType()) {
        return false;
    }
    auto* window = static_cast<QWindow*>(watched);
    // A QPointer turns null when its window is destroyed; dropping those keeps the list to living
    // windows.
    std::erase_if(exposed_, [](const QPointer<QWindow>& w) { return w.isNull(); });
    const bool was = std::find(exposed_.begin(), exposed_.end(), window) != exposed_.end();
    // The platform has set the window's exposed flag by the time the event is delivered.
    const bool now = window->isExposed();
    if (was == now) {
        return false; // a repaint of a window already in view
    }
    if (now) {
        exposed_.emplace_back(window);
    } else {
        std::erase(exposed_, QPointer<QWindow>(window));
    }
    // A window without a top-level widget is still tracked in exposed_, but its changes are not
    // reported.
    if (QWidget* widget = topLevelWidgetOf(window)) {
        changed_(widget, now);
    }
    return false;
}

UploadIndicator::UploadIndicator(Dependencies dependencies) : d_(std::move(dependencies)) {
    if (!d_.mainExecutor) {
        d_.mainExecutor = &MainExecutor::get();
    }
    if (!d_.clock) {
        d_.clock = &Clock::current();
    }
    if (d_.watchWindows) {
        watcher_ = std::make_unique<WindowVisibilityWatcher>(
            [this](QWidget* window, bool visible) { windowVisibilityChanged(window, visible); });
    }
}

UploadIndicator::~UploadIndicator() {
    // Invalidated before the cancels, so that a coroutine which still resumes finds its handle
    // dead and leaves the view state alone.
    alive_.invalidate();
    if (hideTask_) {
        hideTask_->cancel();
    }
    for (const auto& resync : resyncs_) {
        resync.cancel();
    }
}

void UploadIndicator::appear() {
    SQLiteService& queue = *d_.sqliteService;
    // Stored before observing, so the observer has a value to compare with: a count going from 3
    // to 2 changes nothing, while 1 to 0 calls updateUploadIndicator(false).
    hasPending_ = queue.pendingCount().get() > 0;
    observers_.clear();
    observers_.push_back(queue.pendingCount().observe([this](const std::int64_t& count) {
        const bool hasPending = count > 0;
        if (hasPending_ != hasPending) {
            hasPending_ = hasPending;
            updateUploadIndicator(hasPending);
        }
    }));
    observers_.push_back(queue.pendingPercentage().observe([this](const double& percentage) {
        // The shown percentage only rises while the notice is up: after 60, a published 40 leaves
        // 60 standing.
        if (d_.state->uploadIndicatorVisible.get() && d_.state->uploadIndicatorHighWater.get() < percentage) {
            d_.state->uploadIndicatorHighWater.set(percentage);
        }
    }));
    updateUploadIndicator(*hasPending_);
}

void UploadIndicator::updateUploadIndicator(bool hasPending) {
    WidgetCameraViewState& state = *d_.state;
    // A pending hide ends first in each case, so new parts arriving during the linger keep the
    // notice up and a later drain starts a full linger again.
    if (hideTask_) {
        hideTask_->cancel();
        hideTask_.reset();
    }
    if (hasPending) {
        state.uploadIndicatorVisible.set(true);
        const double percentage = d_.sqliteService->pendingPercentage().get();
        if (state.uploadIndicatorHighWater.get() < percentage) {
            state.uploadIndicatorHighWater.set(percentage);
        }
        return;
    }
    if (d_.isTakeInProgress()) {
        state.uploadIndicatorVisible.set(false);
        state.uploadIndicatorHighWater.set(0.0);
        return;
    }
    // Already hidden, so there is nothing to linger for.
    if (!state.uploadIndicatorVisible.get()) {
        return;
    }
    const WeakToken::Handle alive = alive_.weak();
    Clock& clock = *d_.clock;
    WidgetCameraViewState* viewState = d_.state;
    // The task captures plain values instead of this and touches the view state only after the
    // handle shows that the indicator still exists.
    hideTask_ = spawn(*d_.mainExecutor, [alive, &clock, viewState]() -> Task<void> {
        try {
            co_await sleepFor(clock, kLinger);
        } catch (const CancellationError&) {
            co_return;
        }
        // Catches a cancel that comes after the sleep has ended but before this task continues.
        if (!alive || isCancelled()) {
            co_return;
        }
        viewState->uploadIndicatorVisible.set(false);
        viewState->uploadIndicatorHighWater.set(0.0);
    });
}

void UploadIndicator::windowVisibilityChanged(QWidget* window, bool visible) {
    const QString identifier = window ? window->objectName() : QString();
    if (!identifier.isEmpty() && identifier.toStdString() != rawValue(WindowID::main)) {
        return;
    }
    if (!visible) {
        return;
    }
    // Finished handles are swept here, so the list does not grow with each window change.
    std::erase_if(resyncs_, [](const TaskHandle<void>& task) { return task.isDone(); });
    ++resyncsStarted_;
    resyncs_.push_back(spawn(*d_.mainExecutor, resync()));
}

Task<void> UploadIndicator::resync() {
    // Only locals are used across the awaits until the indicator is known to be alive.
    const WeakToken::Handle alive = alive_.weak();
    // The shared pointer keeps the queue alive across the awaits even if the indicator is
    // destroyed meanwhile.
    const std::shared_ptr<SQLiteService> queue = d_.sqliteService;
    Executor& main = *d_.mainExecutor;
    const std::int64_t oldCount = queue->pendingCount().get();
    const bool oldVisible = d_.state->uploadIndicatorVisible.get();
    co_await queue->refreshUploadStatus();
    // The queue publishes what it read by posting it to the main executor: read the counters after that.
    co_await afterQueued(main);
    if (!alive) {
        co_return;
    }
    const std::int64_t count = queue->pendingCount().get();
    // An empty queue hides the notice at once, without the linger, and cancels a hide already
    // pending.
    if (count < 1) {
        if (hideTask_) {
            hideTask_->cancel();
            hideTask_.reset();
        }
        d_.state->uploadIndicatorVisible.set(false);
        d_.state->uploadIndicatorHighWater.set(0.0);
    } else {
        updateUploadIndicator(true);
    }
    const bool visible = d_.state->uploadIndicatorVisible.get();
    // A count of 2 before and after with the notice still up logs nothing; 2 to 0 is logged, and
    // so is 0 to 0 when a lingering notice was taken down.
    if (oldCount == count && oldVisible == visible) {
        co_return;
    }
    QuorviaLogger::logMain("[UploadIndicator] Resync on widget show corrected pendingCount " +
                           std::to_string(oldCount) + " \u2192 " + std::to_string(count) +
                           ", indicatorVisible " + text(oldVisible) + " \u2192 " + text(visible));
}

} // namespace qv
