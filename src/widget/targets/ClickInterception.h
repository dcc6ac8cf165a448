#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/Executor.h"
#include "platform/base/Geometry.h"

namespace qv {

/// A pointer event of a running pick, in the desktop's global coordinates.
struct PickPointerEvent {
    enum class Type { leftMouseDown, leftMouseUp, mouseMoved, leftMouseDragged };
    Type type = Type::mouseMoved;
    Point location;
};

/// The pick's hold on the pointer while it runs. Destroying it ends it: the pointer is the user's again and
/// no handler call follows.
class ClickInterception {
public:
    virtual ~ClickInterception() = default;
    /// True when clicks go to the pick alone (a pointer grab); false when the pick only sees them and they
    /// also reach the application below (the fallback).
    virtual bool swallowsClicks() const = 0;
    /// Shows the cursor `name` (of the X cursor font) while the pick holds the pointer. The fallback, which
    /// does not hold it, cannot show one over other programs' windows and does nothing.
    virtual void setCursor(const std::string& /*name*/) {}
};

/// How a pick takes hold of the pointer. Handlers run on the main executor.
struct ClickInterceptionBackend {
    using Handler = std::function<void(const PickPointerEvent&)>;
    /// Grabs the pointer (crosshair cursor): every click, release and motion goes to the handler alone.
    /// Throws qv::Error when the window system refuses the grab.
    std::function<std::unique_ptr<ClickInterception>(Handler)> intercept;
    /// Watches the pointer without keeping clicks from the applications below; throws when even that is
    /// impossible.
    std::function<std::unique_ptr<ClickInterception>(Handler)> monitor;
    /// The pointer's position now; none when the window system cannot tell.
    std::function<std::optional<Point>()> pointerLocation;
};

/// The backend of an X display (empty: $DISPLAY): a pointer grab, and XInput 2 raw events as the fallback.
/// Handlers are posted to `mainExecutor`, which must outlive every interception made.
ClickInterceptionBackend x11ClickInterception(std::string display, Executor& mainExecutor);

} // namespace qv
