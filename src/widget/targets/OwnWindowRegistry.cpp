/*
 * Records the frames of the program's own windows by name, along with the teleprompter's keyboard
 * focus, and tests points against those frames. Callers must report moves and hiding themselves,
 * since a frame counts until it is replaced or removed.
 */
#include "widget/targets/OwnWindowRegistry.h"

#include "widget/targets/RectGeometry.h"

namespace qv {

OwnWindowRegistry& OwnWindowRegistry::shared() {
    static OwnWindowRegistry registry;
    return registry;
}

void OwnWindowRegistry::setFrame(const std::string& name, Rect frame) {
    std::lock_guard lock(mutex_);
    frames_[name] = frame;
}

void OwnWindowRegistry::removeFrame(const std::string& name) {
    std::lock_guard lock(mutex_);
    frames_.erase(name);
}

bool OwnWindowRegistry::isPointInOwnWindow(Point point) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, frame] : frames_) {
        if (rectContainsPoint(frame, point)) {
            return true;
        }
    }
    return false;
}

void OwnWindowRegistry::setTeleprompterHasKeyFocus(bool hasFocus) {
    std::lock_guard lock(mutex_);
    teleprompterHasKeyFocus_ = hasFocus;
}

bool OwnWindowRegistry::teleprompterHasKeyFocus() const {
    std::lock_guard lock(mutex_);
    return teleprompterHasKeyFocus_;
}

// Each call takes the mutex itself, so it must not be held here. Between the two, a reader can see
// the frame gone and the focus still set.
void OwnWindowRegistry::teleprompterHidden() {
    removeFrame(kTeleprompterWindowName);
    setTeleprompterHasKeyFocus(false);
}

} // namespace qv
