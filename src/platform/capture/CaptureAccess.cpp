/*
 * Probes whether a screen and a sound server let this process in. Both probes attempt the real
 * access, a pixel read or a client connection, and turn exceptions into an answer instead of
 * passing them on.
 */
#include "platform/capture/CaptureAccess.h"

#include "platform/capture/PulseConnection.h"
#include "platform/capture/X11Connection.h"

#include <pulse/def.h>

#include <cstdlib>
#include <memory>

namespace qv {

bool screenReadable(const std::string& displayName) {
    std::unique_ptr<X11Connection> display;
    try {
        display = std::make_unique<X11Connection>(displayName);
    } catch (const std::exception&) {
        return false;
    }
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        display->get(),
        xcb_get_image(display->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, display->root(), 0, 0, 1, 1, ~0u), &error));
    // Null when the read succeeded, which free() accepts; otherwise the error block is the
    // caller's to free.
    std::free(error);
    return image != nullptr;
}

SoundServerAccess soundServerAccess(const std::string& serverAddress, const std::string& clientName) {
    try {
        auto connection = PulseConnection::connect(serverAddress, clientName);
        return connection && connection->isConnected() ? SoundServerAccess::accepted
                                                       : SoundServerAccess::unreachable;
    } catch (const Error& error) {
        // Only this code means a server answered and said no; other errors count as no server
        // reached.
        return error.code() == PA_ERR_ACCESS ? SoundServerAccess::refused : SoundServerAccess::unreachable;
    } catch (const std::exception&) {
        return SoundServerAccess::unreachable;
    }
}

} // namespace qv
