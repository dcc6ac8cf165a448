/*
 * Finds an application's desktop entry by its id and draws the icon that entry names. A path from
 * applicationLocation() can be handed to iconForFile(), which reads the entry's key through
 * iconKey() and then tries an image file or the theme before the generic icon.
 */
#include "platform/ui/ApplicationIcons.h"

#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QStandardPaths>
#include <QTextStream>

namespace qv {
namespace {

// The Icon key of the main group of a desktop entry, or an empty text.
QString iconKey(const QString& desktopFile) {
    QFile file(desktopFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    QTextStream in(&file);
    bool inMainGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith('[')) {
            // Each group header sets the flag anew, so an Icon key in another group, such as an
            // action's, is passed over.
            inMainGroup = line == QStringLiteral("[Desktop Entry]");
        } else if (inMainGroup && line.startsWith(QStringLiteral("Icon="))) {
            // Skips the five characters of the prefix: "Icon=folder" gives "folder".
            return line.mid(5).trimmed();
        }
    }
    return {};
}

} // namespace

std::optional<QString> applicationLocation(const std::string& bundleIdentifier) {
    // The empty test comes first because front() needs at least one character.
    if (bundleIdentifier.empty() || bundleIdentifier.front() == '.' ||
        bundleIdentifier.find('/') != std::string::npos) {
        return std::nullopt;
    }
    const QString found = QStandardPaths::locate(QStandardPaths::ApplicationsLocation,
                                                 QString::fromStdString(bundleIdentifier) + ".desktop");
    if (found.isEmpty()) {
        return std::nullopt;
    }
    return found;
}

QImage iconForFile(const QString& desktopFile, int size) {
    const QString name = iconKey(desktopFile);
    QIcon icon;
    // An empty name is not absolute either, so it passes both branches and leaves the icon null
    // for the fallback.
    if (QFileInfo(name).isAbsolute()) {
        icon = QIcon(name);
    } else if (!name.isEmpty()) {
        icon = QIcon::fromTheme(name);
    }
    if (icon.isNull()) {
        icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    }
    return icon.pixmap(size, size).toImage();
}

} // namespace qv
