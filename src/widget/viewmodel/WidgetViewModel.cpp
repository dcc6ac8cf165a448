/*
 * Drives the widget's recording session from outside events. A model is built in two steps,
 * construction and then start(), which launches the first set-up tasks, installs the device
 * observers and subscribes to notifications. Notifications pass through subscribe() and keyboard
 * shortcuts through handleShortcut(); both mostly end in startOperation(), which runs a coroutine
 * on the main executor while holding the model alive. The session state in recordingState_ decides
 * what a shortcut means and whether the end of a count-in may turn into a recording. cleanup()
 * releases the devices, overlays and caches, and does its work once however often it is called
 * while cleanedUp_ is set.
 */
#include "widget/viewmodel/WidgetViewModel.h"

#include "core/foundation/Preferences.h"
#include "core/recording/SampleBufferPool.h"
#include "platform/async/MainExecutor.h"
#include "widget/targets/WindowListCache.h"
#include "widget/viewmodel/NotificationThrottle.h"
#include "widget/viewmodel/WidgetWindowSeams.h"

#include <malloc.h>

#include <utility>

namespace qv {

namespace {

constexpr char kIncludeOwnWindowsInCaptureKey[] = "includeOwnWindowsInCapture";
constexpr char kAnnotationEnabledKey[] = "annotationEnabled";

/// The menu and activation notifications carry their own name with a Boolean; anything else is ignored.
bool carriesBoolean(const Notification& notification, const std::string& key) {
    const auto& info = notification.userInfo;
    if (!info.is_object()) {
        return false;
    }
    auto it = info.find(key);
    return it != info.end() && it->is_boolean();
}

} // namespace

// start() needs weak_from_this() and shared_from_this(), which work only once a shared_ptr owns
// the object, so it runs here and not in the constructor. A model constructed without this
// function would have no subscriptions.
std::shared_ptr<WidgetViewModel> WidgetViewModel::make(WidgetViewModelDependencies dependencies) {
    std::shared_ptr<WidgetViewModel> model(new WidgetViewModel(std::move(dependencies)));
    model->start();
    return model;
}

// Services with a process-wide default fall back to it when the dependency is null, and a missing
// screenCapturePreflight becomes one that reports true. Others, such as the camera and audio
// controllers and the target picker, are moved in as given and later dereferenced without a check,
// so the caller must supply them.
WidgetViewModel::WidgetViewModel(WidgetViewModelDependencies d)
    : mainExecutor_(d.mainExecutor != nullptr ? *d.mainExecutor : MainExecutor::get()),
      clock_(d.clock != nullptr ? *d.clock : Clock::current()),
      defaults_(d.defaults != nullptr ? *d.defaults : UserDefaults::standard()),
      notificationCenter_(d.notificationCenter != nullptr ? *d.notificationCenter
                                                          : NotificationCenter::defaultCenter()),
      alerts_(d.alerts != nullptr ? *d.alerts : AlertPresenter::shared()),
      windowList_(d.windowList != nullptr ? *d.windowList : WindowListCache::shared()),
      recordingState_(d.recordingState ? std::move(d.recordingState) : std::make_shared<RecordingState>()),
      cameraController_(std::move(d.cameraController)), audioController_(std::move(d.audioController)),
      audioLevelsProvider_(std::move(d.audioLevelsProvider)),
      recordingController_(std::move(d.recordingController)), apiService_(std::move(d.apiService)),
      sqliteService_(std::move(d.sqliteService)), networkMonitor_(std::move(d.networkMonitor)),
      targetPicker_(std::move(d.targetPicker)), displays_(std::move(d.displays)),
      annotationState_(std::move(d.annotationState)),
      annotationOverlayFactory_(std::move(d.annotationOverlays)), cameraBurn_(std::move(d.cameraBurn)),
      widgetWindow_(d.widgetWindow ? std::move(d.widgetWindow) : std::make_shared<FoundWidgetWindow>()),
      escMonitorFactory_(std::move(d.escMonitors)), playSound_(std::move(d.playSound)),
      undockWidget_(std::move(d.undockWidget)), reopenWidgetWindow_(std::move(d.reopenWidgetWindow)),
      screenCapturePreflight_(d.screenCapturePreflight ? std::move(d.screenCapturePreflight)
                                                       : std::function<bool()>([] { return true; })),
      prewarmEnvironment_(std::move(d.prewarmEnvironment)) {
    authenticationDataSource.setAlways(std::move(d.authenticationDataSource));
    dismissPanel.setAlways(std::move(d.dismissPanel));
}

// Notification subscriptions go first, then the device observers and the restart timer, so none of
// them is left registered for a model that is gone.
WidgetViewModel::~WidgetViewModel() {
    cancellables_.clear();
    for (auto* observer : {&cameraStateObserver_, &audioStateObserver_, &failedAudioObserver_}) {
        if (*observer) {
            (*observer)->cancel();
        }
    }
    invalidateRestartTimer();
}

void WidgetViewModel::start() {
    // Weak, because the model owns these subscriptions through cancellables_: a strong capture in
    // a handler would form a cycle and the destructor would never run.
    std::weak_ptr<WidgetViewModel> weak = weak_from_this();
    // Workspace fetch and set-up are two separate tasks, so neither waits for the other to finish.
    // Each holds a strong reference once its body runs, which keeps the model alive across the
    // suspension.
    detachWeak(mainExecutor_, weak,
               [](std::shared_ptr<WidgetViewModel> self) -> Task<void> { co_await self->fetchWorkspace(); });
    detachWeak(mainExecutor_, weak,
               [](std::shared_ptr<WidgetViewModel> self) -> Task<void> { co_await self->setup(); });
    if (authenticationDataSource.get()) {
        trackAuthentication();
    }
    setupCameraStateObserver();
    setupAudioStateObserver();
    setupFailedAudioObserver();

    // The name is passed twice: first as the notification to observe, then as the userInfo key
    // that must hold a Boolean. Only the type is checked, so a payload of false triggers set-up
    // just as true does.
    subscribe(WidgetNotification::appActivated, WidgetNotification::appActivated, true,
              [](WidgetViewModel& self) {
                  self.startOperation([](std::shared_ptr<WidgetViewModel> model) { return model->setup(); });
              });
    subscribe(WidgetNotification::menuRecordDisplay, WidgetNotification::menuRecordDisplay, true,
              [](WidgetViewModel& self) {
                  self.startOperation(
                      [](std::shared_ptr<WidgetViewModel> model) { return model->recordDisplay(); });
              });
    subscribe(WidgetNotification::menuRecordWindow, WidgetNotification::menuRecordWindow, true,
              [](WidgetViewModel& self) {
                  self.startOperation(
                      [](std::shared_ptr<WidgetViewModel> model) { return model->recordWindow(); });
              });
    subscribe(WidgetNotification::menuRecordArea, WidgetNotification::menuRecordArea, true,
              [](WidgetViewModel& self) {
                  self.startOperation(
                      [](std::shared_ptr<WidgetViewModel> model) { return model->recordArea(); });
              });
    // No flag key here, so a stop is accepted whatever its payload, though it is still throttled.
    subscribe(WidgetNotification::stopRecording, std::nullopt, true, [](WidgetViewModel& self) {
        self.startOperation([](std::shared_ptr<WidgetViewModel> model) { return model->stopCapture(); });
    });
    subscribe(WidgetNotification::countInDidFinish, std::nullopt, false, [](WidgetViewModel& self) {
        // Only a take already handed to the recording controller may leave the count-in for recording.
        if (self.recordingState_->sessionState().kind == SessionState::Kind::preparing &&
            self.capturePipelineStarted_) {
            self.recordingState_->setSessionState(SessionState::recording(0));
            self.revealCameraBurnControls();
        }
    });
    // Registered directly because the handler needs the payload's value, which subscribe() doesn't
    // pass on: here isRecording must be true, where the flag check would also let false through.
    cancellables_.push_back(notificationCenter_.addObserver(
        WidgetNotification::menuStateChanged, mainExecutor_, [weak](const Notification& notification) {
            auto self = weak.lock();
            const auto& info = notification.userInfo;
            if (!self || !info.is_object()) {
                return;
            }
            auto it = info.find("isRecording");
            if (it != info.end() && it->is_boolean() && it->get<bool>()) {
                self->revealCameraBurnControls();
            }
        }));
    // The baseline is read before subscribing, as the defaults notification is used here without
    // asking which key changed. With the key unset the baseline is false; setting it to true
    // refreshes the exclusions once, and a later change to another key finds true equal to true
    // and does nothing.
    includeOwnWindowsInCaptureSeen_ = defaults_.boolValue(kIncludeOwnWindowsInCaptureKey).value_or(false);
    subscribe(UserDefaults::kDidChangeNotification, std::nullopt, false, [](WidgetViewModel& self) {
        const bool include = self.defaults_.boolValue(kIncludeOwnWindowsInCaptureKey).value_or(false);
        if (include != self.includeOwnWindowsInCaptureSeen_) {
            self.includeOwnWindowsInCaptureSeen_ = include;
            self.refreshCaptureExclusions();
        }
    });
    subscribe(WidgetNotification::cancelCountIn, std::nullopt, false, [](WidgetViewModel& self) {
        // The next take waits for this cancellation before it starts; a second one replaces the handle
        // without cancelling the first.
        self.pendingTeardown_ = spawn(self.mainExecutor_, [model = self.shared_from_this()]() -> Task<void> {
            // Errors end here, so whoever waits on the handle sees a finished teardown even when
            // the cancellation throws.
            try {
                co_await model->cancelCapture();
            } catch (...) {
            }
        });
    });
    setupNotificationObservers();
}

// Builds the delivery chain from the inside out: the handler, then the optional throttle around
// it, then the optional flag check around both. A notification without its Boolean is therefore
// dropped before it reaches the throttle and can't use up an interval. Each throttled call makes
// its own throttle, so a menu request for a display doesn't hold back one for a window.
void WidgetViewModel::subscribe(const char* name, std::optional<std::string> flagKey, bool throttled,
                                std::function<void(WidgetViewModel&)> handler) {
    std::weak_ptr<WidgetViewModel> weak = weak_from_this();
    NotificationThrottle::Deliver deliver = [weak, handler = std::move(handler)](const Notification&) {
        if (auto self = weak.lock()) {
            handler(*self);
        }
    };
    if (throttled) {
        auto throttle =
            NotificationThrottle::make(mainExecutor_, clock_, kThrottleInterval, std::move(deliver));
        // The closure carries the throttle, which ties its lifetime to that of the subscription.
        deliver = [throttle](const Notification& notification) {
            throttle->offer(notification);
        };
    }
    if (flagKey) {
        deliver = [key = std::move(*flagKey), next = std::move(deliver)](const Notification& notification) {
            if (carriesBoolean(notification, key)) {
                next(notification);
            }
        };
    }
    cancellables_.push_back(notificationCenter_.addObserver(name, mainExecutor_, std::move(deliver)));
}

// Neither of these is throttled or filtered by payload, so no stroke change is held back on its
// way to pushAnnotationStrokes().
void WidgetViewModel::setupNotificationObservers() {
    subscribe(WidgetNotification::deactivateAnnotation, std::nullopt, false,
              [](WidgetViewModel& self) { self.deactivateAnnotation(); });
    subscribe(WidgetNotification::annotationStrokesChanged, std::nullopt, false,
              [](WidgetViewModel& self) { self.pushAnnotationStrokes(); });
}

// Unlike the weak tasks in start(), this captures a strong reference at once, so the model lives
// from the request until the operation ends, even if its owner lets go meanwhile.
void WidgetViewModel::startOperation(std::function<Task<void>(std::shared_ptr<WidgetViewModel>)> operation) {
    detach(mainExecutor_, [self = shared_from_this(), operation = std::move(operation)]() -> Task<void> {
        // The operations tell the user about their own failures.
        try {
            co_await operation(self);
        } catch (...) {
        }
    });
}

// Loads the saved quality on first use and keeps it in currentQuality. While that holds a value
// the preferences aren't read again, so code that changes the saved quality must also update
// currentQuality.
Resolution WidgetViewModel::quality() {
    if (!currentQuality.get()) {
        currentQuality.set(savedRecordingQuality(defaults_));
    }
    return *currentQuality.get();
}

std::string WidgetViewModel::qualityLabel() {
    return std::string(resolutionTraits(quality()).label);
}

Task<void> WidgetViewModel::applyQualityToCamera() {
    co_await cameraController_->updateResolution();
}

// Subscriptions are cancelled before either device is stopped. The isRunning flags are read after
// those awaits, and the audio flag after the camera has stopped, so each decision uses the state
// at that moment and not the one at entry.
Task<void> WidgetViewModel::releaseDeviceSubscriptions() {
    co_await cameraController_->cancelSubscriptions();
    co_await audioController_->cancelSubscriptions();
    CameraState& cameraState = cameraController_->state();
    AudioState& audioState = audioController_->state();
    if (cameraState.isRunning.get()) {
        co_await cameraController_->stopCamera();
    }
    if (audioState.isRunning.get()) {
        co_await audioController_->stopAudio();
    }
}

Task<void> WidgetViewModel::cleanup() {
    // The close button cleans up before it closes the window, whose closing cleans up again; a deferred
    // clean-up after a stop closes the window too. The second finds nothing to release.
    if (cleanedUp_) {
        co_return;
    }
    // Set before the first co_await: a second call arriving while this one is suspended returns at
    // once, without waiting for the devices to be released.
    cleanedUp_ = true;
    closeAnnotationOverlays();
    teardownCameraBurn();
    co_await releaseDeviceSubscriptions();
    // Comes after the devices have been released, since buffers handed back to the pool while
    // capture winds down would otherwise stay cached.
    SampleBufferPool::shared().clearCaches();
    // The handles stay: the next set-up replaces them.
    for (auto* observer : {&cameraStateObserver_, &audioStateObserver_, &failedAudioObserver_}) {
        if (*observer) {
            (*observer)->cancel();
        }
    }
    invalidateRestartTimer();
    windowList_.setCachedWindowList(std::nullopt);
    targetPicker_->cleanup();
    widgetWindow_->stopCameraPreviews();
    // Gives the pages freed by the take back to the system.
    ::malloc_trim(0);
}

// Resetting the handle makes repeated calls harmless, which matters because both cleanup() and the
// destructor call this.
void WidgetViewModel::invalidateRestartTimer() {
    if (restartTimer_) {
        restartTimer_->cancel();
        restartTimer_.reset();
    }
}

// Preparing and the paused kind both count as not recording. The pause shortcut looks at isPaused
// separately, while this is true.
bool WidgetViewModel::isSessionRecording() const {
    return recordingState_->sessionState().kind == SessionState::Kind::recording;
}

// Turns a shortcut into a member function chosen by whether a take is recording, with null meaning
// that the key does nothing now. For example, recordWindow starts a window take when idle but
// stops the current take when one is recording.
void WidgetViewModel::handleShortcut(ShortcutRouter::Action action) {
    using Action = ShortcutRouter::Action;
    if (action == Action::toggleAnnotation) {
        // Drawing toggles whenever a take records, busy or not.
        if (!defaults_.boolValue(kAnnotationEnabledKey).value_or(false) || !isSessionRecording()) {
            return;
        }
        if (annotationState_->isAnnotating().get()) {
            deactivateAnnotation();
        } else {
            activateAnnotation();
        }
        return;
    }
    // Placed after the drawing toggle, so a busy model ignores the remaining shortcuts but still
    // lets the user start or stop drawing.
    if (isBusy()) {
        return;
    }
    using Operation = Task<void> (WidgetViewModel::*)();
    Operation operation = nullptr;
    const bool recording = isSessionRecording();
    switch (action) {
    case Action::recordDisplay:
        operation = recording ? &WidgetViewModel::stopCapture : &WidgetViewModel::recordDisplay;
        break;
    case Action::recordWindow:
        operation = recording ? &WidgetViewModel::stopCapture : &WidgetViewModel::recordWindow;
        break;
    // Unlike the other record actions, this one doesn't stop a running take; it is ignored until
    // the take is over.
    case Action::recordArea:
        operation = recording ? nullptr : &WidgetViewModel::recordArea;
        break;
    case Action::recordInstant:
        operation = recording ? &WidgetViewModel::stopCapture : &WidgetViewModel::recordInstant;
        break;
    case Action::pauseResumeRecording:
        if (recording) {
            // Decided when the task runs, not when the key was pressed.
            startOperation([](std::shared_ptr<WidgetViewModel> model) {
                return model->isPaused.get() ? model->resumeCapture() : model->pauseCapture();
            });
        }
        return;
    case Action::restartRecording:
        operation = recording ? &WidgetViewModel::restartCapture : nullptr;
        break;
    case Action::stopRecording:
        operation = recording ? &WidgetViewModel::stopCapture : nullptr;
        break;
    case Action::cancelRecording:
        operation = recording ? &WidgetViewModel::cancelCapture : nullptr;
        break;
    // Already handled before the switch; the case keeps the switch covering the action.
    case Action::toggleAnnotation:
        break;
    }
    // The choice made at the key press is carried into the task as a member pointer, so a state
    // change before the task runs doesn't alter which operation is called.
    if (operation != nullptr) {
        startOperation(
            [operation](std::shared_ptr<WidgetViewModel> model) { return ((*model).*operation)(); });
    }
}

} // namespace qv
