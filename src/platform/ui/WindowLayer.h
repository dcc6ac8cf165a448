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
inline constexpr int popUpMenu = 101;
inline constexpr int screenSaver = 1000;
} // namespace WindowLevel

/// Puts the top-level `window` at `level` (see WindowLevel). Keeps it shown when it was.
void setWindowLevel(QWidget* window, int level);
/// The level last set, `WindowLevel::normal` when none was.
int windowLevel(const QWidget* window);

/// Lets pointer input pass through `window` to whatever lies below (an empty input shape), or not.
void setClickThrough(QWidget* window, bool clickThrough);
bool isClickThrough(const QWidget* window);

/// Shows `window` on every workspace (sticky), or only on the current one.
void setOnAllWorkspaces(QWidget* window, bool onAll);

/// Makes `window` a panel that never takes the keyboard focus when shown or clicked: the application that
/// had the focus keeps it. Call before showing it.
void makeNonActivatingPanel(QWidget* window);

/// Lets the user move `window` by dragging its background (any press that no child handles).
void setMovableByBackground(QWidget* window, bool movable);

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
