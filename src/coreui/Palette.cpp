/*
 * Looks up named colours in two JSON catalogues held as Qt resources, and supplies one icon. Each
 * catalogue is parsed on its first use into a map that stays for the life of the process, with
 * each text converted by the hexadecimal parser at the end. Names that are not found give an
 * invalid colour or the caller's fallback.
 */
#include "coreui/Palette.h"

#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

// Q_INIT_RESOURCE has to be used outside any namespace, hence this global function.
static void initCoreUiResources() {
    Q_INIT_RESOURCE(coreui);
}

namespace qv {
namespace {

// A file that can't be opened, or that holds no JSON object, gives an empty map, so every lookup
// then misses. The transparent comparator lets a string_view be looked up without building a
// string.
std::map<std::string, QColor, std::less<>> readCatalogue(const QString& path) {
    std::map<std::string, QColor, std::less<>> colors;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return colors;
    }
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        colors.emplace(it.key().toStdString(), hexColor(it.value().toString().toStdString()));
    }
    return colors;
}

} // namespace

QColor Palette::color(std::string_view name) {
    static const auto colors = [] {
        initCoreUiResources();
        return readCatalogue(QStringLiteral(":/qv/coreui/assets/colors.json"));
    }();
    auto found = colors.find(name);
    return found != colors.end() ? found->second : QColor();
}

QIcon Palette::faceIcon() {
    initCoreUiResources();
    static const QIcon icon(QStringLiteral(":/qv/coreui/assets/face-icon.svg"));
    return icon;
}

QColor Palette::appColor(std::string_view name, const QColor& fallback) {
    // Read once, at the first call: the application's resource must be registered by then, or
    // later calls keep getting their fallback.
    static const auto colors = readCatalogue(QStringLiteral(":/qv/app/colors.json"));
    auto found = colors.find(name);
    return found != colors.end() ? found->second : fallback;
}

QColor hexColor(std::string_view text) {
    auto isAlnum = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
    };
    // Trimming comes first because the remaining length selects the layout: "#F80;" becomes "F80",
    // three characters.
    while (!text.empty() && !isAlnum(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && !isAlnum(text.back())) {
        text.remove_suffix(1);
    }
    // As a text scanner reads it: an optional "0x", then hexadecimal digits up to the first other character.
    std::uint64_t value = 0;
    std::string_view digits = text;
    // The prefix is dropped from the digits only; the switch below still counts it in the length
    // of `text`.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(digits[2]))) {
        digits.remove_prefix(2);
    }
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            // Stopping early keeps what was read: "12G456" gives 0x12, which the six-character
            // layout turns into red 0, green 0, blue 18.
            break;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    int red = 1, green = 1, blue = 0, alpha = 1;
    switch (text.size()) {
    case 3:
        // Multiplying by 17 doubles a hexadecimal digit: "F80" gives 15 * 17 = 255, 8 * 17 = 136
        // and 0.
        red = static_cast<int>((value >> 8) * 17);
        green = static_cast<int>(((value >> 4) & 15) * 17);
        blue = static_cast<int>((value & 15) * 17);
        alpha = 255;
        break;
    case 6:
        red = static_cast<int>(value >> 16);
        green = static_cast<int>((value >> 8) & 255);
        blue = static_cast<int>(value & 255);
        alpha = 255;
        break;
    case 8:
        // The top byte is alpha: "80FF0000" is red at alpha 128.
        alpha = static_cast<int>(value >> 24);
        red = static_cast<int>((value >> 16) & 255);
        green = static_cast<int>((value >> 8) & 255);
        blue = static_cast<int>(value & 255);
        break;
    default:
        break;
    }
    return QColor::fromRgb(red & 255, green & 255, blue & 255, alpha & 255);
}

} // namespace qv
