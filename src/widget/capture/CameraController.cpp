/*
 * Runs the camera's capture session: it activates, switches, stops and restarts it, and publishes
 * the outcome to the observable state and the recording state. Controller fields are touched on
 * one executor, while blocking session and device work is sent to a session queue and awaited.
 * Since other work can run during each wait, a guard marks a configuration in progress, and fields
 * are read again after waiting. Session and workspace notices enter the same executor and lead to
 * a stop, a restart or a fresh activation. A failed configuration ends with no camera selected and
 * an error set.
 */
#include "widget/capture/CameraController.h"

#include "core/foundation/CameraEffects.h"
#include "core/foundation/Preferences.h"
#include "core/recording/SampleBufferPool.h"
#include "platform/async/OnExecutor.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "widget/capture/DeviceSession.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr Clock::Duration kWakeDelay = 1s;
// Time between tearing down a session that would not restart and activating a new one.
constexpr Clock::Duration kRecreateDelay = 500ms;
constexpr Clock::Duration kDJIDelay = 500ms;
constexpr const char* kRecordCameraSeparatelyKey = "recordCameraSeparately";

std::string orUnknown(const std::optional<std::string>& name, const char* unknown) {
    return name ? *name : std::string(unknown);
}

// The runtime errors after which the session is worth starting again.
bool isRestartableRuntimeError(const Error& error) {
    // The code is compared only within the capture error domain, since the same number in another
    // domain means something else. Errors that do not match are dropped by sessionError().
    return error.domain() == kCaptureErrorDomain &&
           (error.code() == kCaptureErrorDeviceFailed || error.code() == kCaptureErrorDeviceInUse ||
            error.code() == kCaptureErrorInvalidArgument);
}

} // namespace

bool isCameraBurnActive(const UserDefaults& defaults) {
    // chooseFormat() falls back on this value when its caller gives no explicit limit.
    return defaults.boolValue(kRecordCameraSeparatelyKey) == false;
}

std::shared_ptr<CameraController>
CameraController::make(CameraControllerEnvironment environment,
                       std::shared_ptr<DeviceRecordingState> recordingState) {
    return std::shared_ptr<CameraController>(new CameraController(environment, std::move(recordingState)));
}

CameraController::CameraController(CameraControllerEnvironment environment,
                                   std::shared_ptr<DeviceRecordingState> recordingState)
    : DeviceActor(environment.underlying, environment.mainExecutor, "CameraController",
                  DeviceSource{environment.cameras, environment.defaults, kPreferredCameraKey,
                               &DeviceRecordingState::setCameraDevices,
                               &DeviceRecordingState::setSelectedCameraDevice},
                  std::move(recordingState), &state_.isConfiguring),
      env_(environment) {}

CameraController::~CameraController() {
    // From here on the stop, cleanup and activation paths that test this flag return early.
    isShuttingDown_ = true;
    cancellables_.clear();
    sessionObservers_.clear();
    workspaceObservers_.clear();
    if (std::shared_ptr<CaptureSession> session = captureSession_) {
        // The closure holds the session and not the controller, so the session outlives this
        // destructor until the queue has stopped it. The destructor does not wait for that.
        sessionQueue_.async([session] {
            if (session->isRunning()) {
                session->stopRunning();
            }
        });
    }
}

// Reads and plain writes

Task<std::shared_ptr<CaptureVideoDataOutput>> CameraController::cameraOutput() {
    return readOn(executor_, cameraOutput_);
}

Task<std::shared_ptr<CaptureSession>> CameraController::captureSession() {
    return readOn(executor_, captureSession_);
}

Task<bool> CameraController::isRunning() {
    return readOn(executor_, isRunning_);
}

Task<std::optional<std::int32_t>> CameraController::cameraWidth() {
    return readOn(executor_, cameraWidth_);
}

Task<std::optional<std::int32_t>> CameraController::cameraHeight() {
    return readOn(executor_, cameraHeight_);
}

Task<std::optional<double>> CameraController::maxFrameRate() {
    return readOn(executor_, maxFrameRate_);
}

Task<std::optional<CameraSpec>> CameraController::cameraSpec() {
    return readOn(executor_, cameraSpec_);
}

Task<std::vector<std::string>> CameraController::activeCameraEffects() {
    co_await hop(executor_);
    // Without an input there is no active camera, so the list is empty.
    if (!cameraInput_) {
        co_return std::vector<std::string>{};
    }
    // Cameras here carry no system video effects.
    co_return CameraEffects::activeEffects(NoCameraEffects{});
}

Task<void> CameraController::setCameraOutput(std::shared_ptr<CaptureVideoDataOutput> output) {
    return writeOn(executor_, cameraOutput_, std::move(output));
}

Task<Device> CameraController::selectedDevice() {
    return readOn(executor_, selectedDevice_);
}

Task<std::vector<Device>> CameraController::devices() {
    return readOn(executor_, devices_);
}

void CameraController::setIsRunning(bool running) {
    // Must be called on the strand: the field and the observable are written together so that they
    // agree.
    onStrand_.check();
    isRunning_ = running;
    logger_.log(std::string("[CameraController] Camera isRunning ") + boolText(running));
    state_.isRunning.set(running);
}

void CameraController::setCameraSpec(std::optional<CameraSpec> spec) {
    onStrand_.check();
    // Copied before the move below. setAlways notifies even when the new specification equals the
    // old one.
    cameraSpec_ = spec;
    state_.cameraSpec.setAlways(std::move(spec));
}

// Devices and selection

CaptureDeviceList CameraController::videoCaptureDevices() const {
    return env_.cameras.devices();
}

std::shared_ptr<CaptureDevice> CameraController::activeDevice() const {
    return cameraInput_ ? cameraInput_->device() : nullptr;
}

Task<void> CameraController::setUp() {
    co_await hop(executor_);
    // Once discovery runs, a further set-up only refreshes the device list and does not ask for
    // access again.
    if (discovering_) {
        co_await refreshDevices();
        co_return;
    }
    const bool granted = co_await fetchAccess();
    // A grant also tries to activate the camera, before discovery has started.
    co_await updateCameraPermission(granted);
    if (discovering_) { // a concurrent set-up started discovery meanwhile
        co_return;
    }
    startDiscovery();
}

Task<void> CameraController::refreshDevices() {
    co_await hop(executor_);
    if (!discovering_) {
        co_return;
    }
    std::vector<Device> list = selectableDevices(videoCaptureDevices());
    // Both id and name are compared, so a renamed camera counts as a change, while an unchanged
    // list causes no update.
    if (sameDevices(list, devices_, DeviceIdentity::idAndName)) {
        co_return;
    }
    co_await updateDevices(std::move(list));
}

Task<void> CameraController::selectionLeftList(Device selected) {
    logger_.error("[CameraController] Selected device was disconnected: " + selected.name);
    // Takes the same path as the device notice. Whichever of the two comes second is recognised
    // there and not reported again.
    co_await handleDeviceDisconnected(selected.id, selected.name);
}

Task<void> CameraController::selectDevice(Device device, bool savePreference) {
    co_await hop(executor_);
    // Selecting the current device changes nothing, not even the saved preference.
    if (selectedDevice_.id == device.id) {
        logger_.log("[CameraController] Camera already selected " + device.id);
        co_return;
    }
    // Selection waits for a configuration to end but does not hold the guard itself.
    co_await guard_.untilFree();
    if (savePreference) {
        env_.defaults.set(kPreferredCameraKey, device.id);
    }
    logger_.log("[CameraController] Camera selected " + device.id);
    // Adopted before anything is started, because activateCamera() finds its device through
    // selectedDevice_ and not through an argument.
    co_await adoptSelection(device);

    if (!cameraGranted_) {
        const bool granted = co_await fetchAccess();
        // If access is granted now, this call may already start the camera. The changeCamera()
        // below then finds the device active and returns.
        co_await updateCameraPermission(granted);
    }
    if (device.id == Device::none.id) {
        co_await stopCamera();
    } else if (isRunning_ || cameraGranted_) {
        // Without a session the switch activates one.
        co_await changeCamera(device.id);
    } else {
        // Calls itself once at most: with the none device the inner call ends in stopCamera() and
        // cannot reach this branch. The saved preference is kept, and the error is set after the
        // selection has been withdrawn.
        co_await selectDevice(Device::none, false);
        state_.error.set(CameraError::permissionDenied());
    }
}

Task<void> CameraController::updateCameraPermission(bool granted) {
    co_await hop(executor_);
    logger_.log(std::string("[CameraController] Camera granted ") + boolText(granted));
    // The wait comes before the field is written, so work that runs on the strand meanwhile still
    // sees the former grant.
    co_await publish(&DeviceRecordingState::setCameraGranted, granted);
    cameraGranted_ = granted;
    state_.cameraGranted.set(granted);
    if (granted) {
        co_await activateCamera();
    }
}

Task<void> CameraController::cancelSubscriptions() {
    co_await hop(executor_);
    stopDiscovery();
}

// Format and frame rate

CameraFormatChoice CameraController::chooseFormat(std::optional<bool> limitTo720p,
                                                  const CaptureDevice& device) const {
    // No value and false differ: no value lets isCameraBurnActive() decide, while false lifts the
    // limit even when burning is active. updateResolutionWithoutLimit() relies on the second case.
    const bool limit = limitTo720p.value_or(isCameraBurnActive(env_.defaults));
    const auto height = static_cast<std::int32_t>(rawValue(savedRecordingQuality(env_.defaults)));
    return selectFormat(limit, height, device);
}

Task<void> CameraController::updateResolution() {
    co_await updateResolution(std::nullopt);
}

Task<void> CameraController::updateResolutionWithoutLimit() {
    co_await updateResolution(false);
}

Task<void> CameraController::updateResolution(std::optional<bool> limitTo720p) {
    co_await hop(executor_);
    // The request is dropped, not put off. A caller that needs the new resolution has to ask again
    // after the configuration.
    if (guard_.isHeld()) {
        logger_.warning("[CameraController] Cannot update resolution during configuration");
        co_return;
    }
    const std::shared_ptr<CaptureDevice> device = activeDevice();
    if (!device) {
        logger_.warning("[CameraController] No active camera to update resolution");
        co_return;
    }
    const auto height = rawValue(savedRecordingQuality(env_.defaults));
    logger_.log("[CameraController] Updating resolution to " + std::to_string(height) + "p");
    const CameraFormatChoice choice = chooseFormat(limitTo720p, *device);
    try {
        // Dimensions are read back from the device after the change, so the stored size is the one
        // it really uses. The closure holds its own device pointer and format, as it runs on the
        // session queue.
        auto apply = [device, format = choice.best.format] {
            configureFrameRate(*device, format);
            return device->activeFormat().dimensions();
        };
        const VideoDimensions dimensions = co_await performOnSessionQueue(std::move(apply));
        cameraWidth_ = dimensions.width;
        cameraHeight_ = dimensions.height;
        logger_.log("[CameraController] Resolution updated to " + std::to_string(dimensions.width) + "x" +
                    std::to_string(dimensions.height));
    } catch (const std::exception& error) {
        logger_.error(std::string("[CameraController] Failed to update resolution: ") + describeError(error));
    }
}

Task<void> CameraController::applyDJIWorkaround(std::shared_ptr<CaptureDevice> device,
                                                CaptureDeviceFormat format) {
    if (!needsDJIWorkaround(*device)) {
        co_return;
    }
    logger_.log("[CameraController] Applying DJI Osmo Pocket workaround...");
    co_await pause(env_.clock, kDJIDelay);
    // A configuration error is returned as text instead of thrown, so a refused format is only
    // logged here and does not make activateCamera() fail.
    auto apply = [device, format]() -> std::optional<std::string> {
        try {
            configureFrameRate(*device, format);
            return std::nullopt;
        } catch (const std::exception& error) {
            return describeError(error);
        }
    };
    const std::optional<std::string> failure = co_await performOnSessionQueue(std::move(apply));
    if (failure) {
        logger_.error("[CameraController] Failed to configure DJI: " + *failure);
    }
    const CaptureDeviceFormat active = device->activeFormat();
    logger_.log("[CameraController] DJI final format: " + std::to_string(active.width) + "x" +
                std::to_string(active.height));
}

Task<void> CameraController::reapplyDJIWorkaround() {
    co_await hop(executor_);
    const std::shared_ptr<CaptureDevice> device = activeDevice();
    if (!device || !needsDJIWorkaround(*device)) {
        co_return;
    }
    // Chosen anew from the saved quality and the default limit, not taken from the last
    // activation.
    const CameraFormatChoice choice = chooseFormat(std::nullopt, *device);
    try {
        co_await applyDJIWorkaround(device, choice.best.format);
    } catch (const std::exception&) {
    }
}

// Session

void CameraController::applyFormat(CaptureDevice& device, const CameraFormatChoice& choice,
                                   const QuorviaLogger& logger) {
    try {
        configureFrameRate(device, choice.best.format);
    } catch (const std::exception& error) {
        // The camera goes on in the format it has.
        logger.error(std::string("[CameraController] Failed to configure device format: ") +
                     describeError(error));
    }
}

Task<void> CameraController::setCaptureSession(std::shared_ptr<CaptureSession> session) {
    std::shared_ptr<CaptureSession> old = captureSession_;
    captureSession_ = session;
    // Derived from having a session, not from asking it. That is why activation still calls
    // validateSession() after this.
    setIsRunning(session != nullptr);
    if (old && old != session) {
        // Work already queued for the old session finishes before it is let go.
        auto barrier = [old] {
        };
        co_await runBlocking(sessionQueue_, std::move(barrier));
    }
    // Published last, so the recording state learns of the change only after the old session's
    // queued work has finished.
    co_await publish(&DeviceRecordingState::setCameraSession, session);
}

Task<void> CameraController::withdraw(std::shared_ptr<CaptureSession> session) {
    // Another operation may have published a new session while this one was stopping: that one stays.
    if (captureSession_ == session) {
        co_await setCaptureSession(nullptr);
    }
}

void CameraController::store(const SessionConfiguration& configuration, const CaptureDevice& device) {
    // The size fields and the published specification come from one configuration, so they
    // describe the same moment. Call it only after the session queue has returned that
    // configuration.
    onStrand_.check();
    cameraWidth_ = configuration.cameraWidth;
    cameraHeight_ = configuration.cameraHeight;
    maxCameraWidth_ = configuration.maxCameraWidth;
    maxCameraHeight_ = configuration.maxCameraHeight;
    maxFrameRate_ = configuration.maxFrameRate;
    setCameraSpec(CameraSpec{device.uniqueID(), device.localizedName(),
                             DeviceSize{configuration.cameraWidth, configuration.cameraHeight},
                             DeviceSize{configuration.maxCameraWidth, configuration.maxCameraHeight},
                             configuration.maxFrameRate, device.isContinuityCamera()});
}

void CameraController::clearCamera() {
    // Leaves captureSession_ and isRunning_ alone, since withdraw() handles both. stopCamera() and
    // cleanup() call this after the session has been stopped, because activeDevice() depends on
    // the input dropped here.
    onStrand_.check();
    cameraInput_.reset();
    cameraOutput_.reset();
    setCameraSpec(std::nullopt);
    cameraWidth_.reset();
    cameraHeight_.reset();
    maxCameraWidth_.reset();
    maxCameraHeight_.reset();
    maxFrameRate_.reset();
}

Task<void> CameraController::validateSession(std::shared_ptr<CaptureSession> session,
                                             std::shared_ptr<CaptureDevice> device) {
    // Both questions are asked on the session queue, behind work already waiting there. A negative
    // answer is thrown, which sends the caller to failConfiguration().
    auto running = [session] {
        return session->isRunning();
    };
    if (!co_await performOnSessionQueue(std::move(running))) {
        throw Error("CameraError", -1, "Session not running");
    }
    auto connected = [device] {
        return device->isConnected();
    };
    if (!co_await performOnSessionQueue(std::move(connected))) {
        throw Error("CameraError", -1, "Camera not connected");
    }
}

Task<void> CameraController::finishConfiguration() {
    // Ends the paths that took the guard and did not fail, including those that found nothing to
    // do. Failures go through failConfiguration(), and each path must release the guard just once.
    guard_.release();
    co_await runPendingCleanup();
}

// A clean-up asked for while the guard was held runs now, with the guard free so it is not put off again.
Task<void> CameraController::runPendingCleanup() {
    if (pendingCleanup_) {
        // Cleared before the wait, so a request made while cleanup() runs sets it again and is not
        // lost.
        pendingCleanup_ = false;
        co_await cleanup();
    }
}

Task<void> CameraController::failConfiguration(std::string logLine) {
    logger_.error(logLine);
    // Released once, here: by the time the selection below returns, another operation may hold the guard.
    guard_.release();
    // Needs the guard free, because selectDevice() waits for that and stopCamera() then takes it.
    // Passing false keeps the user's saved camera, so a failed start does not erase the
    // preference.
    co_await selectDevice(Device::none, false);
    // Set after the selection has returned, so the error appears once the camera has been
    // deselected.
    state_.error.set(CameraError::setupFailed(kSetupFailedMessage));
    co_await runPendingCleanup();
}

Task<void> CameraController::activateCamera() {
    co_await hop(executor_);
    // An existing session means there is nothing to activate. Callers that want a new one must
    // have it withdrawn first, as restartSession() does through cleanup().
    if (!cameraGranted_ || captureSession_) {
        co_return;
    }
    // A held guard makes this give up instead of waiting, so an activation asked for during
    // another operation is dropped.
    if (selectedDevice_.id == Device::none.id || isShuttingDown_ || guard_.isHeld() ||
        isIntentionallyStopping_) {
        co_return;
    }
    // No wait lies between the test above and this line, so no other work on the strand can take
    // the guard in between.
    guard_.takeNow();
    logger_.log("[CameraController] Activate camera");
    if (!env_.cameras.defaultDevice()) {
        logger_.log("[CameraController] No camera device found");
        co_await finishConfiguration();
        co_return;
    }
    std::shared_ptr<CaptureDevice> device = findDevice(videoCaptureDevices(), selectedDevice_.id);
    if (device) {
        logger_.log("[CameraController] Using selected camera: " + device->localizedName());
    } else {
        device = env_.cameras.defaultDevice();
        // Asked again because the camera found by the earlier check may have gone by now.
        if (!device) {
            logger_.log("[CameraController] No camera device found");
            co_await finishConfiguration();
            co_return;
        }
        logger_.log("[CameraController] Selected camera not found, using default: " +
                    device->localizedName());
        Device fallback{device->uniqueID(), device->localizedName()};
        // Makes the selection name the camera really used. Otherwise the disconnect handler, which
        // compares with selectedDevice_, would ignore this camera being unplugged.
        co_await adoptSelection(fallback);
    }

    // Chosen once and used for the first configuration, the stored maxima and the DJI step, so
    // that all three agree.
    const CameraFormatChoice choice = chooseFormat(std::nullopt, *device);
    std::optional<std::string> failure;
    try {
        NotificationCenter* center = &env_.sessionCenter;
        auto create = [center] {
            return CaptureSession::create(*center);
        };
        // The session is created with the same notification centre that registerNotifications()
        // observes.
        const std::shared_ptr<CaptureSession> session = co_await performOnSessionQueue(std::move(create));
        const std::shared_ptr<CaptureDeviceInput> input = CaptureDeviceInput::create(device);
        auto add = [session, input] {
            session->beginConfiguration();
            addInputAndCommit(*session, input, Error("CameraError", -1));
        };
        co_await performOnSessionQueue(std::move(add));
        // Set only after the session has accepted the input, since activeDevice() reports this
        // input's device as the active one.
        cameraInput_ = input;

        // The closure keeps only an address, so logger_ must stay alive until the queued work has
        // run.
        const QuorviaLogger* logger = &logger_;
        auto start = [session, device, input, choice, logger] {
            applyFormat(*device, choice, *logger);
            // Read after applyFormat(), which swallows failures. The recorded size is therefore
            // right even if the device kept its former format.
            const VideoDimensions active = device->activeFormat().dimensions();
            session->beginConfiguration();
            session->commitConfiguration();
            session->startRunning();
            return SessionConfiguration::of(active, choice, input);
        };
        const SessionConfiguration configuration = co_await performOnSessionQueue(std::move(start));
        store(configuration, *device);
        // Observers are in place before the session is published. A stop reported while the guard
        // is held is only logged by handleSessionStopped(), so validateSession() below is what
        // catches a session that died during set-up.
        registerNotifications(session);
        co_await setCaptureSession(session);
        co_await applyDJIWorkaround(device, choice.best.format);
        co_await validateSession(session, device);
    } catch (const std::exception& error) {
        // A coroutine cannot await inside a catch handler, so the text is carried out and the
        // failure is handled after the block.
        failure = describeError(error);
    }
    if (failure) {
        co_await failConfiguration("[CameraController] Camera setup failed: " + *failure);
        co_return;
    }
    co_await finishConfiguration();
}

Task<void> CameraController::changeCamera(std::string uniqueID) {
    co_await hop(executor_);
    logger_.log("[CameraController] Change Camera");
    // Compares with the device in use and not with selectedDevice_, which selectDevice() has
    // already changed to the new camera.
    if (const auto current = activeDevice(); current && current->uniqueID() == uniqueID) {
        logger_.log("[CameraController] Already using camera " + uniqueID);
        co_return;
    }
    if (isShuttingDown_) {
        logger_.log("[CameraController] Ignoring camera change during shutdown");
        co_return;
    }
    // A stop in progress sets this flag before it waits for the guard, so a switch asked for
    // meanwhile is dropped.
    if (isIntentionallyStopping_) {
        co_return;
    }
    if (!captureSession_) {
        co_await activateCamera();
        co_return;
    }
    // The device and the session are looked up after this wait, because either may have changed
    // during it.
    co_await guard_.take();
    const std::shared_ptr<CaptureDevice> device = findDevice(videoCaptureDevices(), uniqueID);
    // A stop that ran while this waited took the session with it: nothing is left to switch.
    const std::shared_ptr<CaptureSession> session = captureSession_;
    if (!device || !session) {
        co_await finishConfiguration();
        co_return;
    }
    logger_.log("[CameraController] Changing camera to " + device->localizedName() + " (" + uniqueID + ")");

    const CameraFormatChoice choice = chooseFormat(std::nullopt, *device);
    std::optional<std::string> failure;
    try {
        const std::shared_ptr<CaptureDeviceInput> input = CaptureDeviceInput::create(device);
        const QuorviaLogger* logger = &logger_;
        // The input is exchanged within the existing session, so its observers stay valid and
        // nothing has to be published through setCaptureSession().
        auto swap = [session, device, input, choice, logger] {
            applyFormat(*device, choice, *logger);
            session->beginConfiguration();
            removeDeviceInputs(*session, MediaType::video);
            const VideoDimensions active = device->activeFormat().dimensions();
            // On refusal the old camera is already out; the failure path stops the session.
            addInputAndCommit(*session, input, Error("CameraError", -1, "Cannot add input"));
            return SessionConfiguration::of(active, choice, input);
        };
        const SessionConfiguration configuration = co_await performOnSessionQueue(std::move(swap));
        store(configuration, *device);
        cameraInput_ = configuration.cameraInput;
        // An exception from the DJI step is ignored here, and validateSession() alone decides
        // whether the switch worked. In activateCamera() the same exception fails the set-up.
        try {
            co_await applyDJIWorkaround(device, choice.best.format);
        } catch (const std::exception&) {
        }
        co_await validateSession(session, device);
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    if (failure) {
        co_await failConfiguration("[CameraController] Error changing camera: " + *failure);
        co_return;
    }
    co_await finishConfiguration();
}

void CameraController::registerNotifications(const std::shared_ptr<CaptureSession>& session) {
    onStrand_.check();
    // stopCamera() and cleanup() reset this flag, so the next session gets observers bound to its
    // own address.
    if (notificationsRegistered_) {
        return;
    }
    // cleanup() may have kept the workspace observers. Clearing them here prevents each sleep or
    // wake notice from being handled twice.
    removeObservers(true);
    // Used only to tell this session's notices from those of other sessions.
    const void* object = session.get();
    NotificationCenter& sessions = env_.sessionCenter;
    NotificationCenter& workspace = env_.workspaceCenter;
    sessionObservers_.push_back(observe(sessions, kCaptureSessionInterruptionEndedNotification,
                                        &CameraController::sessionInterruptionEnded, object));
    sessionObservers_.push_back(observe(sessions, kCaptureSessionDidStopRunningNotification,
                                        &CameraController::sessionDidStopRunning, object));
    // Registered without a session filter, so handleDeviceDisconnected() compares the device id
    // itself.
    sessionObservers_.push_back(observe(sessions, kCaptureDeviceWasDisconnectedNotification,
                                        &CameraController::deviceWasDisconnected));
    workspaceObservers_.push_back(
        observe(workspace, kWorkspaceWillSleepNotification, &CameraController::systemWillSleep));
    workspaceObservers_.push_back(
        observe(workspace, kWorkspaceDidWakeNotification, &CameraController::systemDidWake));
    sessionObservers_.push_back(
        observe(sessions, kCaptureSessionRuntimeErrorNotification, &CameraController::sessionError, object));
    sessionObservers_.push_back(observe(sessions, kCaptureSessionWasInterruptedNotification,
                                        &CameraController::sessionWasInterrupted, object));
    notificationsRegistered_ = true;
}

void CameraController::removeObservers(bool workspaceToo) {
    sessionObservers_.clear();
    // Passing false keeps the sleep and wake observers while those bound to the session go.
    if (workspaceToo) {
        workspaceObservers_.clear();
    }
}

Task<void> CameraController::stopCamera() {
    co_await hop(executor_);
    if (isShuttingDown_ || !captureSession_) {
        co_return;
    }
    logger_.log("[CameraController] Stop camera requested");
    // Set before waiting for the guard. Until it is cleared, activateCamera() and changeCamera()
    // refuse to start, and handleSessionStopped() does not take the stop for a fault.
    isIntentionallyStopping_ = true;
    co_await guard_.take();
    // Removed before the session stops, so its own stop notice does not come back as an unexpected
    // one.
    removeObservers(true);
    notificationsRegistered_ = false;
    // Read after the wait, since the operation that held the guard may have replaced or removed
    // the session.
    if (const std::shared_ptr<CaptureSession> session = captureSession_) {
        co_await stopWithinBound(sessionQueue_, env_.clock, session);
        // Clears the published session only if it is still the one stopped here.
        co_await withdraw(session);
    }
    clearCamera();
    SampleBufferPool::shared().clearCaches();
    guard_.release();
    isIntentionallyStopping_ = false;
}

Task<void> CameraController::cleanup() {
    co_await hop(executor_);
    // Put off instead of waited for: the operation holding the guard runs the clean-up when it
    // finishes. Waiting here would block forever if that operation itself called this.
    if (guard_.isHeld()) {
        pendingCleanup_ = true;
        co_return;
    }
    if (isShuttingDown_) {
        co_return;
    }
    // During sleep the wake notice must still arrive after this teardown.
    removeObservers(notificationsRegistered_ && !wasInterruptedBySystemSleep_);
    // Lets registerNotifications() attach to the next session.
    notificationsRegistered_ = false;
    if (const std::shared_ptr<CaptureSession> session = captureSession_) {
        co_await stopWithinBound(sessionQueue_, env_.clock, session);
        co_await withdraw(session);
    }
    clearCamera();
}

// Interruptions, sleep and wake, and recovery

void CameraController::systemWillSleep(const Notification&) {
    enter([](std::shared_ptr<CameraController> self) -> Task<void> {
        self->logger_.log("[CameraController] System will sleep");
        // Set before the stop, because cleanup() and handleSessionStopped() read it to tell sleep
        // from a fault.
        self->wasInterruptedBySystemSleep_ = true;
        co_await self->stopCamera();
    });
}

void CameraController::systemDidWake(const Notification&) {
    enter([](std::shared_ptr<CameraController> self) -> Task<void> { co_await self->handleSystemWake(); });
}

void CameraController::sessionError(const Notification& notification) {
    // Filtered before entering the executor, so errors that a restart would not help cause no work
    // there.
    const std::optional<Error> error = captureSessionError(notification);
    if (!error || !isRestartableRuntimeError(*error)) {
        return;
    }
    logger_.warning("[CameraController] CMIO error");
    enter([](std::shared_ptr<CameraController> self) -> Task<void> { co_await self->restartSession(); });
}

void CameraController::sessionWasInterrupted(const Notification&) {
    enter([](std::shared_ptr<CameraController> self) -> Task<void> {
        self->logger_.log("[CameraController] Session was interrupted");
        co_return;
    });
}

void CameraController::sessionInterruptionEnded(const Notification&) {
    enter([](std::shared_ptr<CameraController> self) -> Task<void> {
        self->logger_.log("[CameraController] Session interruption ended — attempting to resume camera");
        // With the guard held the resume is dropped, whereas restartSession() on its own would
        // wait for the guard and then act.
        if (!self->guard_.isHeld() && !self->isShuttingDown_) {
            co_await self->restartSession();
        }
    });
}

void CameraController::sessionDidStopRunning(const Notification&) {
    enter([](std::shared_ptr<CameraController> self) -> Task<void> {
        if (!self->isShuttingDown_) {
            co_await self->handleSessionStopped();
        }
    });
}

void CameraController::deviceWasDisconnected(const Notification& notification) {
    std::optional<std::string> uniqueID;
    std::optional<std::string> name;
    // Without an object the id stays empty, and the handler logs that and stops. Each field is
    // checked for being a string before it is read as one.
    if (notification.object) {
        const auto& info = notification.userInfo;
        if (auto it = info.find("uniqueID"); it != info.end() && it->is_string()) {
            uniqueID = it->get<std::string>();
        }
        if (auto it = info.find("localizedName"); it != info.end() && it->is_string()) {
            name = it->get<std::string>();
        }
    }
    // The captured values live in the closure and not in the coroutine, so enter must keep the
    // closure alive until they have been copied into the call below.
    enter([uniqueID, name](std::shared_ptr<CameraController> self) -> Task<void> {
        co_await self->handleDeviceDisconnected(uniqueID, name);
    });
}

Task<void> CameraController::handleSystemWake() {
    co_await hop(executor_);
    logger_.log("[CameraController] System woke from sleep");
    wasInterruptedBySystemSleep_ = false;
    co_await pause(env_.clock, kWakeDelay);
    // Tested after the pause, as the selection or the grant may have changed during it.
    if (selectedDevice_.id == Device::none.id || !cameraGranted_) {
        co_return;
    }
    // Must come before the activation, which returns at once while the old session is still set.
    if (pendingCleanup_) {
        pendingCleanup_ = false;
        co_await cleanup();
    }
    co_await activateCamera();
}

Task<void> CameraController::handleSessionStopped() {
    co_await hop(executor_);
    // The order of the tests matters: a configuration or a requested stop explains the event even
    // during sleep, and only a stop that none of the three explains leads to a restart.
    if (guard_.isHeld()) {
        logger_.log("[CameraController] Configurng stopped as requested");
    } else if (isIntentionallyStopping_) {
        logger_.log("[CameraController] Session stopped as requested");
    } else if (wasInterruptedBySystemSleep_) {
        logger_.log("[CameraController] Session stopped due to system sleep");
        // The session is kept for now and only marked for teardown, while observers already see
        // the camera as not running.
        pendingCleanup_ = true;
        setIsRunning(false);
    } else {
        logger_.error("[CameraController] AVCaptureSession stopped unexpectedly");
        co_await restartSession();
    }
}

Task<void> CameraController::restartSession() {
    co_await hop(executor_);
    logger_.log("[CameraController] Attempting to restart camera session");
    if (!captureSession_) {
        logger_.log("[CameraController] No session to restart, creating new one");
        co_await activateCamera();
        co_return;
    }
    co_await guard_.take();
    // May be empty after the wait. Then running stays false and the code goes on to recreate the
    // session.
    const std::shared_ptr<CaptureSession> session = captureSession_;
    std::optional<std::string> failure;
    bool running = false;
    if (session) {
        try {
            auto start = [session] {
                if (!session->isRunning()) {
                    session->startRunning();
                }
                // Asked again instead of assumed, because startRunning() may return without the
                // session having started.
                return session->isRunning();
            };
            running = co_await performOnSessionQueue(std::move(start));
        } catch (const std::exception& error) {
            failure = describeError(error);
        }
    }
    if (running) {
        logger_.log("[CameraController] Camera session restarted successfully");
        setIsRunning(true);
        co_await finishConfiguration();
        co_return;
    }
    if (failure) {
        logger_.error("[CameraController] Error restarting session: " + *failure);
    } else {
        logger_.error("[CameraController] Failed to restart session, recreating...");
    }
    // Released before cleanup(), which would otherwise only mark itself as pending. The old
    // session would then stay, and activateCamera() would return without doing anything.
    guard_.release();
    co_await cleanup();
    co_await pause(env_.clock, kRecreateDelay);
    // Checks every condition again, so a camera deselected during the pause is not started.
    co_await activateCamera();
}

Task<void> CameraController::handleDeviceDisconnected(std::optional<std::string> uniqueID,
                                                      std::optional<std::string> name) {
    co_await hop(executor_);
    if (!uniqueID) {
        logger_.log("[CameraController] Device disconnection notification without device object");
        co_return;
    }
    // Also ends a late second report: once the first has finished, the selection is the none
    // device and the id no longer matches.
    if (*uniqueID != selectedDevice_.id) {
        logger_.log("[CameraController] Different device disconnected: " + orUnknown(name, "Unknown") +
                    ", currently using: " + selectedDevice_.name);
        co_return;
    }
    // The device notice and the device list both report one unplugging, and the later one may arrive once the
    // earlier one has stopped the camera: only the first reports it, so whether the camera was capturing
    // stays what it was when the camera went.
    const bool firstReport = unpluggedDeviceID_ != *uniqueID;
    if (firstReport) {
        unpluggedDeviceID_ = *uniqueID;
        // Read before stopCamera(), which sets isRunning_ to false.
        const bool wasCapturing = isRunning_;
        logger_.error("[CameraController] Currently selected device was disconnected: " +
                      orUnknown(name, "Unknown") + " (wasCapturing: " + boolText(wasCapturing) + ")");
        const std::string shownName = orUnknown(name, "Unknown device");
        state_.disconnectedDeviceName.set(shownName);
        state_.disconnectedDeviceWasCapturing.set(wasCapturing);
        state_.error.set(CameraError::deviceDisconnected(shownName));
    }
    co_await stopCamera();
    // Adopted directly instead of through selectDevice(), so the saved preference is not
    // overwritten and the camera can be preferred again later.
    co_await adoptSelection(Device::none);
    // If the notice arrives first and the list reports the same id while the camera is stopping,
    // the second call skips the report and leaves the mark alone. The first call clears it at the
    // end, so a later unplugging of the same camera is reported again.
    if (firstReport) {
        unpluggedDeviceID_.reset();
    }
}

} // namespace qv
