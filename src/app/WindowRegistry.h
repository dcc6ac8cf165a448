#pragma once

// The program's windows as scenes: each identifier has a factory that makes its window on demand, so that
// opening a window that is closed makes it anew and opening one that is open brings it forward.

#include "coreui/WindowID.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QSize>

class QWidget;

namespace qv {

/// How one window of the program is made.
struct SceneDescription {
    WindowID id = WindowID::main;
    std::string title;
    /// The window's content, made each time the window is made (the window becomes its parent).
    std::function<QWidget*()> makeContent;
    /// When set, the content is framed at this size, the window centred and not resizable.
    std::optional<QSize> fixedSize;
    /// Without the window manager's frame: the window draws its own chrome.
    bool frameless = false;
    /// Runs once the window has closed and gone (optional); it must not reach for the window.
    std::function<void()> closed;
    /// Runs on each window just made from the scene, before it is first shown (optional): what it sets (type,
    /// level, place) is in place when the window manager first sees the window. It may show the window.
    std::function<void(QWidget*)> prepare = nullptr;
};

/// The scenes by window identifier. Main thread.
class WindowRegistry {
public:
    /// Adds `scene`, replacing the one registered under its identifier.
    void registerScene(SceneDescription scene);
    const SceneDescription* scene(WindowID id) const;

    /// The open window `id`, shown; else a new one made from its scene and shown; null when no scene has
    /// that identifier.
    QWidget* openWindow(WindowID id);
    /// Opens `id` and focuses it. With `activate` the program is also brought in front of other programs'
    /// windows (a notification or a link asked for it, not a menu of the program itself).
    QWidget* openAndFocus(WindowID id, bool activate = false);

private:
    QWidget* makeWindow(const SceneDescription& scene);

    std::map<WindowID, SceneDescription> scenes_;
};

} // namespace qv
