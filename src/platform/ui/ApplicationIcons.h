#pragma once

#include <optional>
#include <string>

#include <QImage>
#include <QString>

namespace qv {

/// Where the desktop keeps the application whose entry id is `bundleIdentifier`: its .desktop file in the
/// desktop's application folders (the user's first, then the system's); none when no entry has that id. An
/// id with a path separator or a leading dot never matches.
std::optional<QString> applicationLocation(const std::string& bundleIdentifier);

/// The icon of the application whose .desktop file is at `desktopFile` (its Icon key: a theme icon name or an
/// absolute image path), drawn at `size` pixels; the theme's generic application icon when the entry names
/// none the theme has. Needs the GUI application; main thread.
QImage iconForFile(const QString& desktopFile, int size = 64);

} // namespace qv
