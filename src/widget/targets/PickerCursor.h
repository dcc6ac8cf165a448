#pragma once

#include <functional>
#include <string>

namespace qv {

/// Where a forced cursor shows: `push` covers the cursor shown with the named one, `replaceTop` shows another
/// in its place, `pop` uncovers what showed before the push.
struct CursorStack {
    std::function<void(const std::string& name)> push;
    std::function<void(const std::string& name)> replaceTop;
    std::function<void()> pop;
};

/// One cursor forced over a pick's views until stopped: a forcing pushes its cursor once and pops it exactly
/// once when it ends; forcing while forcing replaces the cursor. Names are those of the X cursor font.
class PickerCursor {
public:
    virtual ~PickerCursor() = default;
    virtual void forceCursor(const std::string& name) = 0;
    virtual void stop() = 0;
};

} // namespace qv
