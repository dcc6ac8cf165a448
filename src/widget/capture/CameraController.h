#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Hop.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Spawn.h"
#include "platform/base/Error.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/CaptureSession.h"
#include "widget/capture/CameraFormatSelection.h"
#include "widget/capture/CameraState.h"
#include "widget/capture/DeviceActor.h"
#include "widget/capture/DeviceRecordingState.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// Where the camera controller finds the platform.
struct CameraControllerEnvironment {
    CaptureDeviceProvider& cameras;
    Executor& underlying;   // runs the controller's strand
    Executor& mainExecutor; // the recording state lives there
    Clock& clock;
    UserDefaults& defaults;
    NotificationCenter& sessionCenter;   // where capture sessions and capture devices post their notices
    NotificationCenter& workspaceCenter; // sleep and wake
};

/// Camera burned into the screen video: "recordCameraSeparately" exists and is false.
bool isCameraBurnActive(const UserDefaults& defaults);

/// The one owner of the camera: discovers the cameras, keeps the list and the user's choice, asks for
/// permission, and runs one capture session for the selected camera (published to the recording state for
/// the preview and the recording controller). It builds, switches, validates and stops that session, brings
/// it back after sleep, interruptions, unexpected stops and runtime errors, and reports an unplugged camera.
///
/// An actor: every operation runs on its own strand and may interleave with others at each await. Session
/// and device calls run on the serial session queue. The configuration guard (mirrored in
/// `state().isConfiguring`) keeps activation, switching, stopping and restarting apart: a switch, stop,
/// restart or selection waits until it is free, an activation stands aside while it is held, and a clean-up
/// asked for while it is held runs when the holder finishes.
class CameraController final : public CameraControllerProtocol, public DeviceActor<CameraController> {
public:
    static constexpr const char* kPreferredCameraKey = "preferredCameraID";
    static constexpr const char* kSetupFailedMessage = CameraNoun::setupFailedMessage;

    static std::shared_ptr<CameraController> make(CameraControllerEnvironment environment,
                                                  std::shared_ptr<DeviceRecordingState> recordingState);
    /// Stops a running session on the session queue without waiting for it.
    ~CameraController() override;

    CameraState& state() override { return state_; }
    Task<std::shared_ptr<CaptureVideoDataOutput>> cameraOutput() override;
    Task<std::shared_ptr<CaptureSession>> captureSession() override;
    Task<bool> isRunning() override;
    Task<std::optional<std::int32_t>> cameraWidth() override;
    Task<std::optional<std::int32_t>> cameraHeight() override;
    Task<std::optional<double>> maxFrameRate() override;
    Task<std::optional<CameraSpec>> cameraSpec() override;
    Task<std::vector<std::string>> activeCameraEffects() override;
    Task<void> setUp() override;
    Task<void> activateCamera() override;
    Task<void> stopCamera() override;
    Task<void> setCameraOutput(std::shared_ptr<CaptureVideoDataOutput> output) override;
    Task<void> selectDevice(Device device, bool savePreference) override;
    Task<void> cancelSubscriptions() override;
    Task<void> updateResolution() override;
    Task<void> updateResolutionWithoutLimit() override;
    Task<void> reapplyDJIWorkaround() override;

    /// The chosen camera (the none device when there is none).
    Task<Device> selectedDevice();
    /// The listed cameras, the none device last.
    Task<std::vector<Device>> devices();

    Task<void> refreshDevices();
    Task<void> updateCameraPermission(bool granted);
    /// Applies the saved quality's format to the running camera without rebuilding the session; without a
    /// limit argument the camera-burn setting decides the 720-line limit.
    Task<void> updateResolution(std::optional<bool> limitTo720p);
    Task<void> changeCamera(std::string uniqueID);
    Task<void> cleanup();
    Task<void> handleSystemWake();
    Task<void> restartSession();
    Task<void> handleSessionStopped();
    Task<void> handleDeviceDisconnected(std::optional<std::string> uniqueID, std::optional<std::string> name);

    /// The observer methods of the session, device and workspace notices; callable from any thread.
    void systemWillSleep(const Notification& notification);
    void systemDidWake(const Notification& notification);
    void sessionError(const Notification& notification);
    void sessionWasInterrupted(const Notification& notification);
    void sessionInterruptionEnded(const Notification& notification);
    void sessionDidStopRunning(const Notification& notification);
    void deviceWasDisconnected(const Notification& notification);

private:
    /// What a set-up or switch leaves on the device and in the session.
    struct SessionConfiguration {
        std::int32_t cameraWidth = 0;
        std::int32_t cameraHeight = 0;
        std::int32_t maxCameraWidth = 0;
        std::int32_t maxCameraHeight = 0;
        double maxFrameRate = 0;
        std::shared_ptr<CaptureDeviceInput> cameraInput;

        static SessionConfiguration of(VideoDimensions active, const CameraFormatChoice& choice,
                                       std::shared_ptr<CaptureDeviceInput> input) {
            return {active.width,
                    active.height,
                    choice.largest.dimensions.width,
                    choice.largest.dimensions.height,
                    choice.largest.maxFrameRate,
                    std::move(input)};
        }
    };

    /// Applies the chosen format on the session queue, logging a camera that refuses it.
    static void applyFormat(CaptureDevice& device, const CameraFormatChoice& choice,
                            const QuorviaLogger& logger);

    friend class DeviceActor<CameraController>;

    CameraController(CameraControllerEnvironment environment,
                     std::shared_ptr<DeviceRecordingState> recordingState);
    Task<void> selectionLeftList(Device selected);

    /// Runs `block` on the session queue and returns its value or rethrows its error; refuses with
    /// ("CameraError", -1) once the controller shuts down.
    template <class F> auto performOnSessionQueue(F block) -> Task<std::invoke_result_t<F&>> {
        if (isShuttingDown_) {
            throw Error("CameraError", -1);
        }
        return runBlocking(sessionQueue_, std::move(block));
    }

    Task<void> setCaptureSession(std::shared_ptr<CaptureSession> session);
    Task<void> validateSession(std::shared_ptr<CaptureSession> session,
                               std::shared_ptr<CaptureDevice> device);
    Task<void> applyDJIWorkaround(std::shared_ptr<CaptureDevice> device, CaptureDeviceFormat format);
    Task<void> withdraw(std::shared_ptr<CaptureSession> session);
    Task<void> finishConfiguration();
    Task<void> failConfiguration(std::string logLine);
    Task<void> runPendingCleanup();
    void registerNotifications(const std::shared_ptr<CaptureSession>& session);
    void removeObservers(bool workspaceToo);
    void setIsRunning(bool running);
    void setCameraSpec(std::optional<CameraSpec> spec);
    void store(const SessionConfiguration& configuration, const CaptureDevice& device);
    void clearCamera();
    CaptureDeviceList videoCaptureDevices() const;
    std::shared_ptr<CaptureDevice> activeDevice() const;
    CameraFormatChoice chooseFormat(std::optional<bool> limitTo720p, const CaptureDevice& device) const;

    CameraControllerEnvironment env_;
    CameraState state_;
    QuorviaLogger logger_{"CameraController"};
    std::shared_ptr<CaptureVideoDataOutput> cameraOutput_;
    std::shared_ptr<CaptureDeviceInput> cameraInput_;
    std::optional<std::int32_t> cameraWidth_;
    std::optional<std::int32_t> cameraHeight_;
    std::optional<double> maxFrameRate_;
    std::optional<std::int32_t> maxCameraWidth_;
    std::optional<std::int32_t> maxCameraHeight_;
    bool isIntentionallyStopping_ = false; // a stop waits for the guard or holds it
    bool pendingCleanup_ = false;
    bool notificationsRegistered_ = false;
    bool wasInterruptedBySystemSleep_ = false;
    std::vector<ObserverToken> sessionObservers_;   // on the session centre
    std::vector<ObserverToken> workspaceObservers_; // sleep and wake
    SerialQueue sessionQueue_{"build.tarsel.camerasession"};
    std::optional<CameraSpec> cameraSpec_;
    bool isShuttingDown_ = false;
    bool isRunning_ = false;
    bool cameraGranted_ = false;
    std::optional<std::string> unpluggedDeviceID_; // the selected camera whose unplugging is being handled
    std::shared_ptr<CaptureSession> captureSession_;
};

} // namespace qv
