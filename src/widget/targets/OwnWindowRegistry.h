#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/base/Geometry.h"

namespace qv {

/// Where the program's own floating windows are and whether one of them has the keyboard, so the activity
/// loggers of a take can leave out what the user does to the program itself. Today only the teleprompter
/// panel registers, under the name "teleprompter".
///
/// Process-wide (shared()); every read and write takes one lock, which is never held while calling out.
/// Frames are in the desktop's global coordinates, exactly as the window reports them.
class OwnWindowRegistry {
public:
    static OwnWindowRegistry& shared();

    /// Registers `name` at `frame`, replacing an earlier frame of that name.
    void setFrame(const std::string& name, Rect frame);
    /// Forgets `name`; nothing happens when it is not registered.
    void removeFrame(const std::string& name);
    /// Whether a registered frame contains `point` (left and top edges inside, right and bottom outside).
    bool isPointInOwnWindow(Point point) const;

    void setTeleprompterHasKeyFocus(bool hasFocus);
    bool teleprompterHasKeyFocus() const;

    /// The panel was hidden: its frame no longer counts and it no longer has the keyboard.
    void teleprompterHidden();

private:
    mutable std::mutex mutex_;
    std::map<std::string, Rect> frames_;
    bool teleprompterHasKeyFocus_ = false;
};

inline constexpr const char* kTeleprompterWindowName = "teleprompter";

} // namespace qv
