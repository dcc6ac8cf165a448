#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QRect>
#include <QString>

class QScreen;
class QWidget;

namespace qv {

/// Window levels the program uses, in the numbering of the original platform. A window at `floating` or
/// above stays on top of normal windows (the window manager's "above" state); at `screenSaver` it is placed
/// by the program itself, over every managed window, panels and docks included.
namespace WindowLevel {
inline constexpr int normal = 0;
inline constexpr int floating = 3;
inline constexpr int status = 25;
/// The widget while the user draws on the screen: above the other status panels.
inline constexpr int statusRaised = 26;
inline constexpr int popUpMenu = 101;
inline constexpr int screenSaver = 1000;
/// The widget's popup menus: above the selection hints.
inline constexpr int panelMenu = 1001;
/// An alert opened while the program's own overlays are up: above all of them, or they would cover it.
inline constexpr int alert = 1002;
} // namespace WindowLevel

/// Puts the top-level `window` at `level` (see WindowLevel). Keeps it shown when it was; a shown window is
/// restacked among the program's own windows (see orderFront).
void setWindowLevel(QWidget* window, int level);
/// The level last set, `WindowLevel::normal` when none was.
int windowLevel(const QWidget* window);

/// Gives the top-level `window` flags that need a new platform window (another type, or the window manager's
/// say over it) and leaves it hidden: the caller shows it once it is placed. The next show maps a platform
/// window the window manager has never seen.
void setWindowTypeFlags(QWidget* window, Qt::WindowFlags flags);

/// Lets pointer input pass through `window` to whatever lies below (an empty input shape), or not.
void setClickThrough(QWidget* window, bool clickThrough);
bool isClickThrough(const QWidget* window);

/// Shows `window` on every workspace (sticky), or only on the current one.
void setOnAllWorkspaces(QWidget* window, bool onAll);

/// Makes `window` a panel that never takes the keyboard focus when shown or clicked: the application that
/// had the focus keeps it. Call before showing it. makeKeyWindow() still gives it the keys on request.
void makeNonActivatingPanel(QWidget* window);

/// Shows `window` without activating it and puts it in front of the program's other windows of its level.
/// The window manager knows only "above" and "normal", so afterwards every shown window of the program at
/// `WindowLevel::floating` or higher is restacked in level order (a higher level is never below a lower one;
/// within one level the most recently ordered-front window is on top).
void orderFront(QWidget* window);

/// Gives `window` the keyboard focus now, also when it is a non-activating or click-through panel: the panel
/// asked for the keys (Escape), so the window system's focus moves to it, without raising the program's other
/// windows. When it hides, the focus goes back to the window that had it, unless the user moved it meanwhile.
void makeKeyWindow(QWidget* window);
/// orderFront() then makeKeyWindow().
void makeKeyAndOrderFront(QWidget* window);

/// Whether a compositing manager runs on the display: without one, translucent windows show black where
/// they are not opaque, so views draw only opaque marks then.
bool hasCompositingManager();

/// Restacks the program's shown windows at `WindowLevel::floating` or higher in level order (see orderFront).
void restackOwnWindows();

/// Lets the user move `window` by dragging its background (any press that no child handles).
void setMovableByBackground(QWidget* window, bool movable);
bool isMovableByBackground(const QWidget* window);

/// The window system's id of `window` (created when needed): the id under which the own-window registry and
/// capture exclusions know it.
std::uint64_t ownWindowId(QWidget* window);

/// The application's top-level widgets that have a platform window, in the order the windows were made.
std::vector<QWidget*> applicationWindows();

/// One screen as the capture layer knows it.
struct ScreenInfo {
    /// The RandR output id of the screen (the capture layer's display id); without RandR (Qt's offscreen
    /// platform), its position in the screen list plus one.
    std::uint32_t displayId = 0;
    QString name;
    QRect frame;
    QScreen* screen = nullptr;
};

std::vector<ScreenInfo> screens();
std::optional<ScreenInfo> screenWithDisplayId(std::uint32_t displayId);
std::optional<std::uint32_t> displayIdOf(const QScreen* screen);

} // namespace qv
