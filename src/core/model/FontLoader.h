#pragma once

// Turns the font source of a caption style into a font name that can be drawn with. A source may name an
// installed font, point to a font file on the web or on disk, or point to a stylesheet of the public web-font
// service, from which the first url(...) of a WOFF2, WOFF, TrueType or OpenType file is taken. Downloaded and
// local font files are checked with FreeType and registered with fontconfig for this process; the resulting
// PostScript names are cached by source in one process-wide table. The loader neither logs nor shows
// anything: its caller reports failures.
//
// Downloads are guarded because the bytes come from the network: only https is fetched (plain http only for
// loopback hosts, and only when Options::allowLoopbackHttp is set, for local test servers); a reply must have
// a 2xx status and at most Options::maxDownloadBytes of body, and requests time out.

#include "platform/async/Task.h"
#include "platform/base/Bytes.h"
#include "platform/base/Error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class HttpSession;

namespace FontLoader {

// The failures of the loader; no associated values. Domain "FontLoader.FontLoadError", code the case's
// position; the description is the case name ("registrationFailed").
class FontLoadError : public Error {
public:
    enum class Kind { invalidURL, downloadFailed, registrationFailed, unsupportedFormat };
    explicit FontLoadError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    friend bool operator==(const FontLoadError& a, const FontLoadError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

struct Options {
    // Host name of the public web-font stylesheet service: a web source containing it anywhere is read as a
    // stylesheet.
    std::string webFontStylesheetHost = "fonts.googleapis.com";
    // Allows plain http for loopback hosts (localhost, 127.0.0.0/8, [::1]); for local test servers only.
    bool allowLoopbackHttp = false;
    // The largest body accepted from one download.
    std::size_t maxDownloadBytes = 20 * 1024 * 1024;
    // Idle time-out of one request, in seconds.
    double requestTimeoutSeconds = 30;
    // The session downloads go through; null means the loader's own default session (which also bounds a
    // whole download to two minutes).
    std::shared_ptr<HttpSession> session;
};

// The options in force (process-wide).
Options options();
// Replaces the options; loads already running keep the ones they started with.
void setOptions(Options options);

// The font name used when a source names nothing the loader can place.
inline constexpr std::string_view kFallbackFontName = "SF Pro Display";
// The font file formats looked for in a stylesheet, in order of preference.
inline constexpr std::string_view kStylesheetFormats[] = {"woff2", "woff", "ttf", "otf"};

// The font name for a source, in this order: the cached name of the source; the source itself when it names
// an installed font; a web source ("http://", "https://") through loadRemoteFont; a local file ("/" or
// "file://"), read and registered; otherwise kFallbackFontName (no error). Throws FontLoadError, the
// download's transport error, or the file read error.
Task<std::string> loadFont(std::string source);

// Downloads and registers a font file, or, when the URL contains the stylesheet host, goes through
// loadWebFontStylesheet. invalidURL for text that is no URL or is not allowed to be fetched; downloadFailed
// for a non-2xx or oversized reply; registrationFailed for bytes that are no font.
Task<std::string> loadRemoteFont(std::string url);

// Downloads a stylesheet, takes the first url(...) of the first format in kStylesheetFormats that has one,
// and downloads and registers that file under the stylesheet URL as cache key. downloadFailed when the
// stylesheet is not UTF-8, has no such url(...), or names a file URL that is no https URL.
Task<std::string> loadWebFontStylesheet(std::string url);

// Checks the bytes with FreeType, registers them with fontconfig for this process (once per PostScript name:
// a second registration of the same font is answered from the registry, as "already registered"), stores
// cacheKey -> PostScript name in the table and returns the name. registrationFailed when the bytes are no
// font, the font has no PostScript name, or fontconfig refuses it.
std::string registerFont(const Bytes& data, const std::string& cacheKey);

// Removes every table entry whose value is postScriptName; the font stays registered.
void forgetFont(const std::string& postScriptName);

// The cached PostScript name of a source, if any.
std::optional<std::string> loadedFont(const std::string& source);

// The installed font family names, sorted and without duplicates.
std::vector<std::string> availableFontFamilies();

// True when an installed or registered font has exactly this family name, full name or PostScript name
// (ignoring letter case). Fontconfig's best match is not used: it always answers with some font.
bool isFontAvailable(const std::string& name);

} // namespace FontLoader

} // namespace qv
