/*
 * Answers the capture controller's questions about screens and this program's windows from live Qt
 * state: nothing is cached, so each call reflects the moment it is made. Qt rectangles and strings
 * are turned into plain descriptions, which hold no pointer to a screen or widget.
 */
#include "widget/targets/CaptureWindowLayer.h"

#include <QScreen>
#include <QWidget>

#include "platform/ui/WindowLayer.h"

namespace qv {

namespace {

Rect toRect(const QRect& r) {
    return Rect(r.x(), r.y(), r.width(), r.height());
}

} // namespace

QtCaptureWindowLayer::QtCaptureWindowLayer(
    std::function<std::optional<std::uint32_t>()> burnedCameraWindowNumber)
    : burnedCameraWindowNumber_(std::move(burnedCameraWindowNumber)) {}

std::vector<ScreenDescription> QtCaptureWindowLayer::screens() {
    std::vector<ScreenDescription> result;
    // Qualified because a plain screens() here would name this member, not the free function.
    for (const ScreenInfo& info : qv::screens()) {
        ScreenDescription screen;
        screen.displayID = info.displayId;
        screen.frame = toRect(info.frame);
        // An entry without a QScreen counts as unscaled, with one pixel per point.
        screen.backingScaleFactor = info.screen ? info.screen->devicePixelRatio() : 1.0;
        screen.localizedName = info.name.toStdString();
        result.push_back(std::move(screen));
    }
    return result;
}

std::vector<OwnWindowDescription> QtCaptureWindowLayer::ownWindows() {
    std::vector<OwnWindowDescription> result;
    for (QWidget* window : applicationWindows()) {
        OwnWindowDescription own;
        own.className = window->metaObject()->className();
        own.title = window->windowTitle().toStdString();
        own.windowNumber = static_cast<std::int64_t>(ownWindowId(window));
        // frameGeometry() takes in the title bar and borders, which geometry() would leave out.
        own.frame = toRect(window->frameGeometry());
        own.isVisible = window->isVisible();
        result.push_back(std::move(own));
    }
    return result;
}

std::optional<std::uint32_t> QtCaptureWindowLayer::burnedCameraWindowNumber() {
    // Calling an empty std::function throws, so a layer built without the callback answers none.
    return burnedCameraWindowNumber_ ? burnedCameraWindowNumber_() : std::nullopt;
}

Rect QtCaptureWindowLayer::displayBounds(std::uint32_t displayID) {
    std::optional<ScreenInfo> info = screenWithDisplayId(displayID);
    return info ? toRect(info->frame) : Rect();
}

bool QtCaptureWindowLayer::isDisplayP3(std::uint32_t) {
    return false;
}

} // namespace qv
