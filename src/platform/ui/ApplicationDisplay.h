#pragma once

// What the X server knows of the application's own windows and pointer, asked on Qt's connection to it so the
// answers come in order with the program's other requests.

#include <memory>
#include <optional>

#include <QPoint>

class QWidget;

namespace qv {

class PointerProbe;

/// A probe of the pointer on the application's display connection; null when the application runs on no X
/// display (Qt's offscreen platform). Valid while the application lives.
std::unique_ptr<PointerProbe> applicationPointerProbe();

/// Where the X server has the client area of the top-level `window` now, in the desktop's coordinates: a move
/// the window manager made shows here before Qt hears of it. Nothing without an X display or a platform
/// window, or when the query fails.
std::optional<QPoint> serverClientOrigin(QWidget* window);

} // namespace qv
