#include "permissions/PermissionProbe.h"

#include "platform/capture/PulseConnection.h"
#include "platform/capture/X11Connection.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <pulse/def.h>
#include <pulse/error.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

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
    return "notRequested";
}

namespace {

std::unique_ptr<X11Connection> connectDisplay(const std::string& displayName) {
    try {
        return std::make_unique<X11Connection>(displayName);
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace

DesktopPermissionProbe::DesktopPermissionProbe(std::string displayName, std::string soundServer,
                                               std::filesystem::path deviceFolder)
    : displayName_(std::move(displayName)), soundServer_(std::move(soundServer)),
      deviceFolder_(std::move(deviceFolder)) {}

bool DesktopPermissionProbe::screenCaptureAllowed() {
    auto display = connectDisplay(displayName_);
    if (!display) {
        return false;
    }
    // One pixel keeps the check cheap enough to repeat every two seconds.
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        display->get(),
        xcb_get_image(display->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, display->root(), 0, 0, 1, 1, ~0u), &error));
    std::free(error);
    return image != nullptr;
}

bool DesktopPermissionProbe::accessibilityTrusted(bool) {
    auto display = connectDisplay(displayName_);
    if (!display) {
        return false;
    }
    const auto* extension = xcb_get_extension_data(display->get(), &xcb_input_id);
    if (extension == nullptr || extension->present == 0) {
        return false;
    }
    XcbReply<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
        display->get(), xcb_input_xi_query_version(display->get(), 2, 0), nullptr));
    return version && version->major_version >= 2;
}

PermissionStatus DesktopPermissionProbe::cameraAuthorization() {
    std::error_code ec;
    bool sawNode = false;
    for (auto it = std::filesystem::directory_iterator(deviceFolder_, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("video", 0) != 0 || !it->is_character_file(ec)) {
            continue;
        }
        sawNode = true;
        if (::access(it->path().c_str(), R_OK | W_OK) == 0) {
            return PermissionStatus::granted;
        }
    }
    return sawNode ? PermissionStatus::rejected : PermissionStatus::notRequested;
}

PermissionStatus DesktopPermissionProbe::microphoneAuthorization() {
    try {
        auto connection = PulseConnection::connect(soundServer_, "Quorvia permission check");
        return connection && connection->isConnected() ? PermissionStatus::granted
                                                       : PermissionStatus::notRequested;
    } catch (const Error& error) {
        return error.code() == PA_ERR_ACCESS ? PermissionStatus::rejected : PermissionStatus::notRequested;
    } catch (const std::exception&) {
        return PermissionStatus::notRequested;
    }
}

// ---- FakePermissionProbe ----

bool FakePermissionProbe::screenCaptureAllowed() {
    std::lock_guard lock(mutex_);
    ++queries_;
    return screen_;
}

void FakePermissionProbe::requestScreenCapture() {
    std::lock_guard lock(mutex_);
    ++screenRequests_;
}

PermissionStatus FakePermissionProbe::cameraAuthorization() {
    std::lock_guard lock(mutex_);
    ++queries_;
    return camera_;
}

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

int FakePermissionProbe::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

} // namespace qv
