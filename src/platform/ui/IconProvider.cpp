#include "platform/ui/IconProvider.h"

#include <QFile>
#include <QPainter>
#include <QStringList>

#include <map>
#include <string>
#include <unordered_map>

// Resources of a static library are registered by hand.
static void initUiResources() {
    Q_INIT_RESOURCE(ui);
}

namespace qv {
namespace {

// Symbol name -> freedesktop icon name (the "-symbolic" variant is looked up first).
const std::map<std::string_view, const char*>& symbolTable() {
    static const std::map<std::string_view, const char*> table{
        {"arrow.clockwise", "view-refresh"},
        {"arrow.counterclockwise", "edit-undo"},
        {"arrow.forward", "go-next"},
        {"arrow.up.right", "go-next"},
        {"arrow.uturn.backward", "edit-undo"},
        {"arrow.uturn.left", "edit-undo"},
        {"arrowtriangle.right.fill", "media-playback-start"},
        {"backward.end.fill", "media-skip-backward"},
        {"backward.end.circle", "media-skip-backward"},
        {"bell.circle", "preferences-system-notifications"},
        {"camera.circle", "camera-web"},
        {"checkmark", "object-select"},
        {"checkmark.circle.fill", "emblem-ok"},
        {"chevron.down", "go-down"},
        {"chevron.left", "go-previous"},
        {"chevron.right", "go-next"},
        {"command.circle.fill", "input-keyboard"},
        {"display", "video-display"},
        {"display.trianglebadge.exclamationmark", "dialog-warning"},
        {"ellipsis.circle", "view-more"},
        {"eraser", "edit-clear"},
        {"exclamationmark.circle", "dialog-error"},
        {"exclamationmark.circle.fill", "dialog-error"},
        {"exclamationmark.triangle", "dialog-warning"},
        {"figure.child.circle", "preferences-desktop-accessibility"},
        {"folder.circle", "folder"},
        {"forward.end.fill", "media-skip-forward"},
        {"forward.end.circle", "media-skip-forward"},
        {"gear.circle.fill", "emblem-system"},
        {"info.circle.fill", "dialog-information"},
        {"laptopcomputer", "computer"},
        {"macwindow", "focus-windows"},
        {"mic", "audio-input-microphone"},
        {"mic.circle", "audio-input-microphone"},
        {"mic.fill", "audio-input-microphone"},
        {"mic.slash", "microphone-sensitivity-muted"},
        {"mic.slash.circle.fill", "microphone-sensitivity-muted"},
        {"mic.slash.fill", "microphone-sensitivity-muted"},
        {"pause.circle.fill", "media-playback-pause"},
        {"pencil.and.scribble", "document-edit"},
        {"pencil.circle", "document-edit"},
        {"pencil.tip", "document-edit"},
        {"pencil.tip.crop.circle", "document-edit"},
        {"pause.fill", "media-playback-pause"},
        {"person.crop.circle", "avatar-default"},
        {"person.crop.circle.fill", "avatar-default"},
        {"play.circle", "media-playback-start"},
        {"play.fill", "media-playback-start"},
        {"playpause.circle", "media-playback-start"},
        {"power.circle", "system-shutdown"},
        {"record.circle", "media-record"},
        {"record.circle.fill", "media-record"},
        {"recordingtape.circle.fill", "media-record"},
        {"rectangle.dashed.badge.record", "media-record"},
        {"rectangle.inset.filled.badge.record", "media-record"},
        {"scribble.variable", "document-edit"},
        {"repeat.circle.fill", "view-refresh"},
        {"slider.horizontal.3", "emblem-system"},
        {"speaker.wave.2", "audio-volume-high"},
        {"square.and.arrow.up.circle", "document-send"},
        {"square.grid.2x2", "view-app-grid"},
        {"stop.circle", "media-playback-stop"},
        {"stop.circle.fill", "media-playback-stop"},
        {"stop.fill", "media-playback-stop"},
        {"text.aligncenter", "format-justify-center"},
        {"text.alignleft", "format-justify-left"},
        {"text.alignright", "format-justify-right"},
        {"textformat.size.larger", "zoom-in"},
        {"textformat.size.smaller", "zoom-out"},
        {"trash", "user-trash"},
        {"hand.wave", "system-log-out"},
        {"square.and.arrow.up.on.square", "document-send"},
        {"rectangle.inset.filled", "video-display"},
        {"gear", "emblem-system"},
        {"door.right.hand.open", "application-exit"},
        {"person.crop.rectangle", "camera-web"},
        {"escape", "go-previous"},
        {"hand.tap", "input-mouse"},
        {"hand.tap.fill", "input-mouse"},
        {"waveform.circle.fill", "audio-input-microphone"},
        {"video", "camera-video"},
        {"video.slash", "camera-disabled"},
        {"video.slash.fill", "camera-disabled"},
        {"wifi.slash", "network-wireless-offline"},
        {"xmark.circle", "window-close"},
        {"xmark.circle.fill", "window-close"},
        {"accessibility", "preferences-desktop-accessibility"},
        {"arrow.uturn.right.circle", "edit-redo"},
        {"camera.badge.ellipsis", "camera-web"},
        {"circle.square", "preferences-desktop-appearance"},
        {"clock", "preferences-system-time"},
        {"cursorarrow.slash", "view-conceal"},
        {"doc.text.below.ecg", "x-office-document"},
        {"dock.rectangle", "user-desktop"},
        {"eye", "view-reveal"},
        {"list.clipboard", "edit-paste"},
        {"person.and.background.dotted", "avatar-default"},
        {"play.display", "video-display"},
        {"shippingbox.circle", "package-x-generic"},
        // The program's own drawings (no theme names them).
        {"hourglass.circle.fill", "quorvia-hourglass-circle"},
        {"sparkles", "quorvia-sparkles"},
        {"exclamationmark.arrow.triangle.2.circlepath", "quorvia-auth-required"},
        {"light.beacon.max.fill", "quorvia-beacon"},
        {"line.3.crossed.swirl.circle", "quorvia-upload-swirl"},
        {"arrow.up.circle.dotted", "quorvia-upload-pending"},
        // The theme's question mark stands in a diamond, which reads as a missing glyph.
        {"questionmark", "quorvia-questionmark"},
    };
    return table;
}

void ensureTheme() {
    static const bool done = [] {
        initUiResources();
        if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) {
            QIcon::setThemeName(QStringLiteral("Adwaita"));
        }
        // Some platforms (the offscreen one, minimal desktops) give no search paths: use the XDG data
        // folders.
        QStringList paths = QIcon::themeSearchPaths();
        QStringList dataDirs =
            qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (dataDirs.isEmpty()) {
            dataDirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
        }
        for (const QString& dir : dataDirs) {
            if (const QString icons = dir + QStringLiteral("/icons"); !paths.contains(icons)) {
                paths.append(icons);
            }
        }
        QIcon::setThemeSearchPaths(paths);
        return true;
    }();
    (void)done;
}

} // namespace

std::optional<QString> IconProvider::themeIconName(std::string_view symbolName) {
    const auto& table = symbolTable();
    auto found = table.find(symbolName);
    if (found == table.end()) {
        return std::nullopt;
    }
    return QString::fromLatin1(found->second);
}

QIcon IconProvider::icon(std::string_view symbolName) {
    // Views ask for their symbol on every paint, and a control over the camera preview paints with each of
    // its frames: each symbol's icon is looked up once and kept, so its drawings at each size stay cached in
    // it rather than the SVG being read and drawn again. Theme icons follow a change of theme themselves.
    // Never destroyed: icons may still be asked for while static objects are torn down at exit.
    static auto* made = new std::unordered_map<std::string, QIcon>();
    const std::string key(symbolName);
    if (const auto found = made->find(key); found != made->end()) {
        return found->second;
    }
    ensureTheme();
    QIcon icon;
    if (const auto name = themeIconName(symbolName)) {
        icon = QIcon::fromTheme(*name + QStringLiteral("-symbolic"));
        if (icon.isNull()) {
            icon = QIcon::fromTheme(*name);
            // The program's own drawing stands in only where the theme has none (the rule of
            // QIcon::fromTheme's fallback): read for every symbol, it would parse an SVG that is never drawn.
            if (icon.isNull() || icon.availableSizes().isEmpty()) {
                const QString fallbackPath = QStringLiteral(":/qv/icons/") + *name + QStringLiteral(".svg");
                icon = QFile::exists(fallbackPath) ? QIcon(fallbackPath) : QIcon();
            }
        }
    }
    made->emplace(key, icon);
    return icon;
}

QPixmap IconProvider::tinted(const QIcon& icon, const QSize& size, const QColor& color) {
    QPixmap pixmap = icon.pixmap(size);
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    return pixmap;
}

} // namespace qv
