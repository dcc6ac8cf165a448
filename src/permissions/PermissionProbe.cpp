/*
 * Answers permission questions by trying what the process can reach: the X display, the video
 * device nodes and the sound server. For the screen and for accessibility, probeAhead() can start
 * the work early on separate threads; the first query of each then collects that answer and later
 * ones probe afresh. A second probe returns preset answers and counts its calls for tests, with
 * one mutex guarding all its state.
 */
#include "permissions/PermissionProbe.h"

#include "platform/capture/CaptureAccess.h"
#include "platform/desktop/RawInputListener.h"

#include <unistd.h>

namespace qv {

std::string_view permissionStatusName(PermissionStatus status) {
    switch (status) {
    case PermissionStatus::notRequested:
        return "notRequested";
    case PermissionStatus::rejected:
        return "rejected";
    case PermissionStatus::granted:
        return "granted";
    }
    // Reached only by a value outside the enumeration.
    return "notRequested";
}

DesktopPermissionProbe::DesktopPermissionProbe(std::string displayName, std::string soundServer,
                                               std::filesystem::path deviceFolder)
    : displayName_(std::move(displayName)), soundServer_(std::move(soundServer)),
      deviceFolder_(std::move(deviceFolder)) {}

// Each thread works on its own copy of the display name and touches no member. Replacing or
// destroying a std::async future that was not collected waits for its thread, so a repeated call
// can block.
void DesktopPermissionProbe::probeAhead() {
    std::lock_guard lock(aheadMutex_);
    screenAhead_ =
        std::async(std::launch::async, [display = displayName_] { return screenReadable(display); });
    accessibilityAhead_ = std::async(
        std::launch::async, [display = displayName_] { return RawInputListener::available(display); });
}

template <typename T> std::future<T> DesktopPermissionProbe::take(std::future<T>& ahead) {
    std::lock_guard lock(aheadMutex_);
    // Moving the future out leaves the member invalid, which makes the answer single-use. The
    // caller waits on it after the lock is released, so a slow probe does not hold up the other
    // one.
    return std::move(ahead);
}

bool DesktopPermissionProbe::screenCaptureAllowed() {
    // After probeAhead(), the first call waits for the early answer if it is not ready; the second
    // finds no valid future and reads the screen again.
    if (auto ahead = take(screenAhead_); ahead.valid()) {
        return ahead.get();
    }
    return screenReadable(displayName_);
}

// The prompt argument is ignored, as there is no system request to show.
bool DesktopPermissionProbe::accessibilityTrusted(bool) {
    if (auto ahead = take(accessibilityAhead_); ahead.valid()) {
        return ahead.get();
    }
    return RawInputListener::available(displayName_);
}

PermissionStatus DesktopPermissionProbe::cameraAuthorization() {
    std::error_code ec;
    bool sawNode = false;
    // A missing or unreadable folder sets the error code, so the loop is skipped and the result is
    // notRequested.
    for (auto it = std::filesystem::directory_iterator(deviceFolder_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Matches names that begin with "video", such as video0, and only character devices.
        if (name.rfind("video", 0) != 0 || !it->is_character_file(ec)) {
            continue;
        }
        sawNode = true;
        // access() checks the rights without opening the camera. If video0 is denied and video1
        // allowed, the result is still granted; rejected needs every node seen to fail.
        if (::access(it->path().c_str(), R_OK | W_OK) == 0) {
            return PermissionStatus::granted;
        }
    }
    return sawNode ? PermissionStatus::rejected : PermissionStatus::notRequested;
}

PermissionStatus DesktopPermissionProbe::microphoneAuthorization() {
    switch (soundServerAccess(soundServer_, "Quorvia permission check")) {
    case SoundServerAccess::accepted:
        return PermissionStatus::granted;
    case SoundServerAccess::refused:
        return PermissionStatus::rejected;
    // No server to ask is not a refusal, so it falls through to notRequested.
    case SoundServerAccess::unreachable:
        break;
    }
    return PermissionStatus::notRequested;
}

// ---- FakePermissionProbe ----

bool FakePermissionProbe::screenCaptureAllowed() {
    std::lock_guard lock(mutex_);
    ++queries_;
    return screen_;
}

// Leaves the screen answer alone; a test that simulates consent must also call setScreen().
void FakePermissionProbe::requestScreenCapture() {
    std::lock_guard lock(mutex_);
    ++screenRequests_;
}

PermissionStatus FakePermissionProbe::cameraAuthorization() {
    std::lock_guard lock(mutex_);
    ++queries_;
    return camera_;
}

// The data source asks this on its probe executor while a test may be changing the answers on
// another thread, hence the locking throughout.
PermissionStatus FakePermissionProbe::microphoneAuthorization() {
    std::lock_guard lock(mutex_);
    ++queries_;
    return microphone_;
}

bool FakePermissionProbe::accessibilityTrusted(bool prompt) {
    std::lock_guard lock(mutex_);
    ++queries_;
    if (prompt) {
        ++accessibilityPrompts_;
    }
    return accessibility_;
}

void FakePermissionProbe::setScreen(bool allowed) {
    std::lock_guard lock(mutex_);
    screen_ = allowed;
}

void FakePermissionProbe::setCamera(PermissionStatus status) {
    std::lock_guard lock(mutex_);
    camera_ = status;
}

void FakePermissionProbe::setMicrophone(PermissionStatus status) {
    std::lock_guard lock(mutex_);
    microphone_ = status;
}

void FakePermissionProbe::setAccessibility(bool trusted) {
    std::lock_guard lock(mutex_);
    accessibility_ = trusted;
}

int FakePermissionProbe::screenRequests() const {
    std::lock_guard lock(mutex_);
    return screenRequests_;
}

int FakePermissionProbe::accessibilityPrompts() const {
    std::lock_guard lock(mutex_);
    return accessibilityPrompts_;
}

// One full refresh of the data source adds four once the microphone has been asked. Screen
// requests are not counted here, while an accessibility query with a prompt counts both here and
// as a prompt.
int FakePermissionProbe::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

} // namespace qv
