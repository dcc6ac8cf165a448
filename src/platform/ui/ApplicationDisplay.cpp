/*
 * Both queries here go through Qt's own xcb connection, and both give an empty result when
 * applicationConnection() finds none.
 */
#include "platform/ui/ApplicationDisplay.h"

#include "platform/desktop/PointerProbe.h"

#include <cstdlib>

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

namespace qv {
namespace {

xcb_connection_t* applicationConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

} // namespace

std::unique_ptr<PointerProbe> applicationPointerProbe() {
    xcb_connection_t* xcb = applicationConnection();
    return xcb ? PointerProbe::onConnection(xcb) : nullptr;
}

std::optional<QPoint> serverClientOrigin(QWidget* window) {
    xcb_connection_t* xcb = applicationConnection();
    // windowHandle() is tested before winId(), since winId() would itself create the platform
    // window of a widget that has none yet.
    if (!xcb || !window->windowHandle() || window->winId() == 0) {
        return std::nullopt;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    // The window's own point (0, 0), translated to root coordinates, is its client origin; the
    // call waits for the server's reply.
    auto* reply = xcb_translate_coordinates_reply(
        xcb, xcb_translate_coordinates(xcb, static_cast<xcb_window_t>(window->winId()), root, 0, 0), nullptr);
    if (!reply) {
        return std::nullopt;
    }
    const QPoint origin(reply->dst_x, reply->dst_y);
    // xcb allocates the reply with malloc, so the caller frees it.
    std::free(reply);
    return origin;
}

} // namespace qv
