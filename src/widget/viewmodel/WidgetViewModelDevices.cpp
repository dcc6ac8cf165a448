// Device selection from the widget's menus, the set-up that prepares camera and microphone between takes,
// the sign-in observation that repeats it, and the flags the rest of the program reads.

#include "widget/viewmodel/WidgetViewModel.h"

#include "platform/async/Continuation.h"
#include "platform/async/Sleep.h"
#include "platform/async/ThreadPool.h"

#include <atomic>
#include <memory>

#include <QWidget>

namespace qv {
namespace {

// Brings the chosen camera and microphone into a running state and answers questions about them
// from the controllers' live state. The set-up renews the device observers and shows the window
// first, then touches the devices only when no take is recording and sign-in does not hold it
// back. The observation of sign-in runs that set-up again once the user is authenticated. Before a
// take, the caller notes which devices are selected, runs the set-up, and starts whatever is still
// not live; a wanted device that stays stopped makes the start return false.
constexpr const char* kPreferredCameraKey = "preferredCameraID";
/// The microphone's capture session needs a moment after it starts before its output can be attached.
constexpr Clock::Duration kAudioOutputDelay = std::chrono::milliseconds(100);

bool isRealDevice(const Device& device) {
    return device.id != Device::none.id;
}

/// Completes once `configuring` reads false; at once when it does already.
Task<void> untilConfigured(Observable<bool>& configuring) {
    ObserverToken token;
    auto start = [&](Continuation<void> continuation) {
        // The observer and the direct check below can both see false, and the continuation may be
        // resumed only once; the shared flag lets the first one through.
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto finish = [continuation, once] {
            if (!once->exchange(true)) {
                continuation.resume();
            }
        };
        token = configuring.observe([finish](const bool& held) {
            if (!held) {
                finish();
            }
        });
        // Checked after the observer is registered, not before: a change to false between a check
        // and the registration would go unheard and leave the task waiting.
        if (!configuring.get()) {
            finish();
        }
    };
    co_await withContinuation<void>(start, "WidgetViewModel.untilConfigured");
}

/// Notes whether a device's controller reports an error while it is watched.
template <class Error> class ErrorWatch {
public:
    explicit ErrorWatch(Observable<std::optional<Error>>& error)
        : error_(error), token_(error.observe([reported = reported_](const std::optional<Error>& value) {
              if (value) {
                  reported->store(true);
              }
          })) {}

    /// Tells the user through the device's alert that it did not start, unless its controller already
    /// reported why.
    void reportUnlessReported(const Error& failure) {
        // The watch ends before the error is set here, so this report does not count as one from
        // the controller.
        token_ = {};
        // Both tests are needed: the flag remembers an error that was shown and cleared meanwhile,
        // and the current value covers one that was already standing when the watch began.
        if (!reported_->load() && !error_.get()) {
            error_.set(failure);
        }
    }

private:
    Observable<std::optional<Error>>& error_;
    // Must stay declared before the token, whose initializer copies this pointer into the
    // observer; members are initialized in declaration order.
    std::shared_ptr<std::atomic<bool>> reported_ = std::make_shared<std::atomic<bool>>(false);
    ObserverToken token_;
};

} // namespace

Task<void> WidgetViewModel::ensureAudioOutputShortly() {
    try {
        co_await sleepFor(clock_, kAudioOutputDelay);
    } catch (const CancellationError&) {
        // a cancelled wait counts as finished
    }
    co_await recordingController_->ensureAudioOutput();
}

Task<void> WidgetViewModel::selectCamera(Device device) {
    markInUse();
    // Set before the early return, so picking the camera that is already selected still updates
    // the request, and picking "none" clears it.
    cameraRequested.set(isRealDevice(device));
    if (cameraController_->state().selectedDevice.get().id == device.id) {
        co_return;
    }
    co_await cameraController_->selectDevice(device, true);
}

Task<void> WidgetViewModel::selectMicrophone(Device device) {
    markInUse();
    if (audioController_->state().selectedDevice.get().id == device.id) {
        co_return;
    }
    co_await audioController_->selectDevice(device, true);
    const bool running = co_await audioController_->isRunning();
    // Asked after the selection has finished: with "none" chosen or the microphone not running,
    // there is no output to attach.
    if (isRealDevice(device) && running) {
        co_await ensureAudioOutputShortly();
    }
}

Task<void> WidgetViewModel::setup() {
    markInUse();
    // Each of these calls cancels the earlier watcher before starting its own, so repeated set-ups
    // do not stack them. They come before the early returns, so they are renewed during a take
    // too.
    setupCameraStateObserver();
    setupAudioStateObserver();
    setupFailedAudioObserver();
    if (QWidget* window = widgetWindow_->window()) {
        window->setWindowOpacity(1.0);
        window->setVisible(true);
    }
    notificationCenter_.post(WidgetNotification::resumeCameraPreview);
    // A running take keeps its devices as they are; only the observers, the window and the preview
    // are refreshed.
    if (recordingState().sessionState().kind == SessionState::Kind::recording) {
        co_return;
    }
    // A missing preflight check counts as passed. The prewarming runs detached on the pool, so the
    // set-up does not wait for it.
    if ((!screenCapturePreflight_ || screenCapturePreflight_()) && prewarmEnvironment_) {
        detach(ThreadPool::shared(), prewarmEnvironment_());
    }
    // Without a data source the set-up goes on; only a source that reports the user as not signed
    // in defers it.
    if (const auto source = authenticationDataSource.get(); source && !source->isAuthenticated().get()) {
        logger_.log("[WidgetViewModel] setup: not authenticated — deferring camera/mic session setup");
        co_return;
    }

    co_await cameraController_->setUp();
    co_await audioController_->setUp();
    CameraState& camera = cameraController_->state();
    AudioState& microphone = audioController_->state();
    // Both values are snapshots taken after the two set-ups, and the branches below keep using
    // them even after the camera has been activated.
    const bool cameraRunning = camera.isRunning.get();
    const bool microphoneRunning = microphone.isRunning.get();
    if (cameraRunning && microphoneRunning) {
        co_await recordingController_->ensureAudioOutput();
        co_return;
    }

    const std::string preferredCamera = defaults_.stringValue(kPreferredCameraKey).value_or(Device::none.id);
    const bool cameraSelected = isRealDevice(camera.selectedDevice.get());
    // Needs both a saved preference and a selected device: with nothing saved, the preference
    // falls back to the "none" id and the flag becomes false even if a camera is selected.
    cameraRequested.set(preferredCamera != Device::none.id && cameraSelected);
    if (cameraSelected && !cameraRunning) {
        co_await cameraController_->setUp();
        co_await cameraController_->activateCamera();
    }
    if (isRealDevice(microphone.selectedDevice.get()) && !microphoneRunning) {
        co_await audioController_->setUp();
        co_await audioController_->activateMicrophone();
        // Read afresh, because the snapshot above still says stopped; a microphone that failed to
        // activate gets no output.
        if (microphone.isRunning.get()) {
            co_await ensureAudioOutputShortly();
        }
        co_return;
    }
    if (microphoneRunning) {
        co_await ensureAudioOutputShortly();
    }
}

WidgetViewModel::SelectedDevices WidgetViewModel::selectedDevices() const {
    return {isRealDevice(cameraController_->state().selectedDevice.get()),
            isRealDevice(audioController_->state().selectedDevice.get())};
}

bool WidgetViewModel::devicesLive(SelectedDevices wanted) const {
    // A device that is not wanted counts as live. With camera wanted and microphone not, only the
    // camera's state decides; with neither wanted the result is true and a take needs no device
    // start.
    return (!wanted.camera || cameraController_->state().isRunning.get()) &&
           (!wanted.microphone || audioController_->state().isRunning.get());
}

// `wanted` is the selection from before the set-up, so a device deselected since then is not
// activated but still makes the result false.
Task<bool> WidgetViewModel::startSelectedDevices(SelectedDevices wanted) {
    CameraState& camera = cameraController_->state();
    AudioState& microphone = audioController_->state();
    const bool cameraStopped = wanted.camera && !camera.isRunning.get();
    const bool microphoneStopped = wanted.microphone && !microphone.isRunning.get();
    // Both watches begin before any waiting or activation, so a microphone error raised while the
    // camera is starting is noticed as well.
    ErrorWatch<CameraError> cameraErrors(camera.error);
    ErrorWatch<AudioError> microphoneErrors(microphone.error);
    // A device its controller gave up on (and deselected) is not started again: it failed already.
    if (cameraStopped && isRealDevice(camera.selectedDevice.get())) {
        // The camera's activation stands aside while another configuration runs (the set-up when the program
        // was brought forward), which may still bring it up.
        co_await untilConfigured(camera.isConfiguring);
        // Read again after the wait, since the other configuration may have started the camera.
        if (!camera.isRunning.get()) {
            co_await cameraController_->activateCamera();
        }
    }
    if (microphoneStopped && isRealDevice(microphone.selectedDevice.get())) {
        co_await audioController_->activateMicrophone();
    }

    bool live = true;
    // The two devices are judged separately: if the camera came up and the microphone did not,
    // only the microphone is reported, and the result is false.
    if (cameraStopped && !camera.isRunning.get()) {
        live = false;
        logger_.error("[WidgetViewModel] The selected camera did not start — the take does not start");
        cameraErrors.reportUnlessReported(CameraError::setupFailed(CameraNoun::setupFailedMessage));
    }
    if (microphoneStopped && !microphone.isRunning.get()) {
        live = false;
        logger_.error("[WidgetViewModel] The selected microphone did not start — the take does not start");
        microphoneErrors.reportUnlessReported(AudioError::setupFailed(MicrophoneNoun::setupFailedMessage));
    }
    co_return live;
}

void WidgetViewModel::trackAuthentication() {
    const auto source = authenticationDataSource.get();
    if (!source) {
        authenticationTracking_ = {};
        return;
    }
    // Each registration hears one change, like the platform's observation tracking; the handler registers
    // again before it acts, so every later change is heard too.
    auto heard = std::make_shared<std::atomic<bool>>(false);
    Executor* main = &mainExecutor_;
    std::weak_ptr<WidgetViewModel> weak = weak_from_this();
    authenticationTracking_ = source->isAuthenticated().observe([heard, main, weak](const bool&) {
        if (heard->exchange(true)) {
            return;
        }
        // The work moves to the main executor and holds the model weakly, so a pending
        // notification does not keep a released model alive.
        detachWeak(*main, weak, [](std::shared_ptr<WidgetViewModel> self) -> Task<void> {
            // The source and its value are read at this later turn instead of being taken from the
            // notification, so a replaced source or a quick sign-out is respected.
            const auto current = self->authenticationDataSource.get();
            if (!current) {
                co_return;
            }
            self->trackAuthentication();
            if (current->isAuthenticated().get()) {
                co_await self->setup();
            }
        });
    });
}

void WidgetViewModel::refreshCaptureExclusions() {
    if (recordingState().sessionState().kind != SessionState::Kind::recording) {
        return;
    }
    // The task holds a strong reference, so the model lives until the filter has been refreshed.
    detach(mainExecutor_, [self = shared_from_this()]() -> Task<void> {
        co_await self->recordingController_->refreshContentFilter();
    });
}

bool WidgetViewModel::isSessionActive() const {
    return recordingState().sessionState().kind == SessionState::Kind::recording || isBusy();
}

bool WidgetViewModel::isBusy() const {
    // Recording alone is not busy: with the session recording and the three flags false this
    // returns false, while `isSessionActive` returns true. The requesting flag covers the time
    // before the session reaches preparing.
    return recordingState().sessionState().kind == SessionState::Kind::preparing || isStopping.get() ||
           isRestarting.get() || isRequesting.get();
}

Device WidgetViewModel::selectedMicrophoneDevice() const {
    return recordingState().selectedMicrophoneDevice.get();
}

} // namespace qv
