#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/base/Geometry.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/Screens.h"

namespace qv {

/// What the screen capture controller reads of the window layer. Every member is called on the main
/// executor only.
class CaptureWindowLayer {
public:
    virtual ~CaptureWindowLayer() = default;
    /// The screens, the main screen first.
    virtual std::vector<ScreenDescription> screens() = 0;
    /// This program's windows, in the order they were made.
    virtual std::vector<OwnWindowDescription> ownWindows() = 0;
    /// The camera bubble window composited into the screen video while the camera is burned in; else none.
    virtual std::optional<std::uint32_t> burnedCameraWindowNumber() = 0;
    /// A display's bounds in global points; the zero rectangle when unknown.
    virtual Rect displayBounds(std::uint32_t displayID) = 0;
    /// Whether a display's colour space is Display P3.
    virtual bool isDisplayP3(std::uint32_t displayID) = 0;
};

/// The window layer of the Qt application: its screens and its own top-level windows.
class QtCaptureWindowLayer final : public CaptureWindowLayer {
public:
    /// `burnedCameraWindowNumber` answers for the camera bubble (none when the camera is not burned in).
    explicit QtCaptureWindowLayer(
        std::function<std::optional<std::uint32_t>()> burnedCameraWindowNumber = {});

    std::vector<ScreenDescription> screens() override;
    std::vector<OwnWindowDescription> ownWindows() override;
    std::optional<std::uint32_t> burnedCameraWindowNumber() override;
    Rect displayBounds(std::uint32_t displayID) override;
    /// X11 tells no display's colour space: every display counts as sRGB.
    bool isDisplayP3(std::uint32_t displayID) override;

private:
    std::function<std::optional<std::uint32_t>()> burnedCameraWindowNumber_;
};

} // namespace qv
