#pragma once

// What the desktop says about the four privacy permissions. X11 has no per-application grants: a status is
// derived from what this process can actually reach, and a request shows nothing.

#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

namespace qv {

/// The status of one privacy permission, in this order.
enum class PermissionStatus { notRequested, rejected, granted };

std::string_view permissionStatusName(PermissionStatus status);

/// The platform queries behind PermissionDataSource. Calls are synchronous and cheap enough to repeat every
/// two seconds; they report no errors (anything unreachable reads as not granted).
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;

    /// Whether the screen can be read now (a preflight: shows nothing).
    virtual bool screenCaptureAllowed() = 0;
    /// The system's own screen-recording request; its outcome shows at the next preflight.
    virtual void requestScreenCapture() = 0;
    /// The capture-device authorisation for video and for audio: granted, rejected (denied or restricted)
    /// or notRequested (not determined).
    virtual PermissionStatus cameraAuthorization() = 0;
    virtual PermissionStatus microphoneAuthorization() = 0;
    /// Whether this process may follow the user's input; `prompt` asks the system to show its request when
    /// it may not.
    virtual bool accessibilityTrusted(bool prompt) = 0;
};

/// The desktop's answers:
/// - screen: a 1x1 image of the root window of $DISPLAY can be read;
/// - accessibility: the display offers XInput2 (raw input events can be listened to);
/// - camera: granted when a video device node under `deviceFolder` can be opened for reading and writing,
///   rejected when nodes exist but none can, notRequested when there is none;
/// - microphone: granted when the sound server accepts a connection, rejected when it refuses this user,
///   notRequested when none runs.
/// The requests show nothing. Thread-safe.
class DesktopPermissionProbe final : public PermissionProbe {
public:
    /// An empty `displayName` means $DISPLAY; an empty `soundServer` the default server.
    explicit DesktopPermissionProbe(std::string displayName = {}, std::string soundServer = {},
                                    std::filesystem::path deviceFolder = "/dev");

    bool screenCaptureAllowed() override;
    void requestScreenCapture() override {}
    PermissionStatus cameraAuthorization() override;
    PermissionStatus microphoneAuthorization() override;
    bool accessibilityTrusted(bool prompt) override;

    /// Starts the screen and accessibility probes now, each on a thread of its own: the first call of each
    /// takes that answer, later calls probe anew. At launch, so that the X server is asked while the program
    /// builds its services, not before its window. The microphone is not: the data source asks it off the main
    /// thread, and the sound server's client library loads only once the first window has been drawn.
    void probeAhead();

private:
    // The answer probed ahead for `ahead`, taken once; invalid when none is (left).
    template <typename T> std::future<T> take(std::future<T>& ahead);

    std::string displayName_;
    std::string soundServer_;
    std::filesystem::path deviceFolder_;
    std::mutex aheadMutex_;
    std::future<bool> screenAhead_;
    std::future<bool> accessibilityAhead_;
};

/// The test double: answers as set, counts the requests.
class FakePermissionProbe final : public PermissionProbe {
public:
    bool screenCaptureAllowed() override;
    void requestScreenCapture() override;
    PermissionStatus cameraAuthorization() override;
    PermissionStatus microphoneAuthorization() override;
    bool accessibilityTrusted(bool prompt) override;

    void setScreen(bool allowed);
    void setCamera(PermissionStatus status);
    void setMicrophone(PermissionStatus status);
    void setAccessibility(bool trusted);

    int screenRequests() const;
    int accessibilityPrompts() const;
    /// Every query answered so far.
    int queries() const;

private:
    mutable std::mutex mutex_;
    bool screen_ = false;
    PermissionStatus camera_ = PermissionStatus::notRequested;
    PermissionStatus microphone_ = PermissionStatus::notRequested;
    bool accessibility_ = false;
    int screenRequests_ = 0;
    int accessibilityPrompts_ = 0;
    int queries_ = 0;
};

} // namespace qv
