#pragma once

// What the user picked to record: a CaptureTarget (a display, whole or cropped to a drawn area, or a window)
// and the optional layout the take is to be composed with. Never stored, no JSON form.

#include "core/model/LayoutTemplate.h"
#include "platform/base/Geometry.h"

#include <memory>
#include <optional>
#include <variant>

namespace qv {

// The screen-capture inventory's objects (defined by the capture facility); held by shared reference only.
class ShareableDisplay;
class ShareableWindow;

// What is to be captured. A drawn area is a display with a crop rectangle; there is no camera case. Not
// compared.
class CaptureTarget {
public:
    struct Display {
        std::shared_ptr<const ShareableDisplay> display;
        // Without a crop, the whole display; with one, the drawn area of it.
        std::optional<Rect> crop;
    };
    struct Window {
        std::shared_ptr<const ShareableWindow> window;
        // Limits the capture to a rectangle of the window.
        std::optional<Rect> crop;
        // The display that shows the window, when known.
        std::shared_ptr<const ShareableDisplay> display;
    };

    static CaptureTarget display(std::shared_ptr<const ShareableDisplay> display,
                                 std::optional<Rect> crop = std::nullopt) {
        return CaptureTarget(Display{std::move(display), crop});
    }
    static CaptureTarget window(std::shared_ptr<const ShareableWindow> window,
                                std::optional<Rect> crop = std::nullopt,
                                std::shared_ptr<const ShareableDisplay> display = nullptr) {
        return CaptureTarget(Window{std::move(window), crop, std::move(display)});
    }

    bool isDisplay() const { return std::holds_alternative<Display>(value_); }
    bool isWindow() const { return std::holds_alternative<Window>(value_); }
    // The payload of a display target, or null.
    const Display* asDisplay() const { return std::get_if<Display>(&value_); }
    // The payload of a window target, or null.
    const Window* asWindow() const { return std::get_if<Window>(&value_); }
    const std::variant<Display, Window>& value() const { return value_; }

private:
    explicit CaptureTarget(std::variant<Display, Window> value) : value_(std::move(value)) {}
    std::variant<Display, Window> value_;
};

// The result of picking a target, built with both fields at once.
class CaptureSpec {
public:
    CaptureSpec(CaptureTarget target, std::optional<LayoutContainer> layout)
        : target_(std::move(target)), layout_(std::move(layout)) {}

    const CaptureTarget& target() const { return target_; }
    // Absent when no layout was chosen.
    const std::optional<LayoutContainer>& layout() const { return layout_; }

private:
    CaptureTarget target_;
    std::optional<LayoutContainer> layout_;
};

} // namespace qv
