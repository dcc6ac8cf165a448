#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// Opens web pages, folders and the program's own links with the desktop's default handler (xdg-open), after
/// checking them. Every URL the program opens goes through here, backend-supplied share links included.
///
/// Accepted: "http" and "https" URLs with a host; "file" URLs of an absolute local path (a folder to show);
/// links of the program's own schemes. Refused, never handed to the handler: anything that is not an
/// absolute URL (a relative path), any other scheme, and any text with a character outside the URL
/// grammar (blanks, quotes, back-quotes, pipes, angle brackets, back-slashes, braces, control characters,
/// non-ASCII bytes, a malformed percent escape). The platform's settings-pane links
/// ("x-apple.systempreferences:...") name panes this desktop does not have: they are logged as unavailable
/// and not opened.
///
/// The handler is started with an argument vector (no shell) and reaped in the background; the call does not
/// wait for it. With the desktop's handler (xdg-open), web pages skip it: the application registered for
/// their scheme (x-scheme-handler/http, .../https) is started from its desktop entry, and xdg-open runs only
/// when none is registered or it did not start. An entry whose start is its command line run on the URL is
/// run directly and reaped in the background; one that asks for more (a terminal, a working folder,
/// activation over D-Bus, field codes besides the URL's) is started through the desktop's launcher.
/// Thread-safe.
class URLOpener {
public:
    enum class Verdict { open, unavailable, refused };

    static constexpr const char* kDesktopHandler = "/usr/bin/xdg-open";

    explicit URLOpener(std::filesystem::path handler = kDesktopHandler,
                       std::vector<std::string> ownSchemes = {"quorvia", "quorviadev"});

    /// The opener of the process (xdg-open, the release and development schemes).
    static URLOpener& shared();

    /// What open() would do with `url`.
    Verdict check(std::string_view url) const;

    /// Hands `url` to the handler when check() allows it; true when the handler was started.
    bool open(const std::string& url) const;

    /// Shows the folder that holds `path` (an absolute path) in the file manager; true when started.
    bool reveal(const std::filesystem::path& path) const;

    /// "file://" + the absolute path, percent-encoded.
    static std::string fileURL(const std::filesystem::path& path);

    /// The argument vector that starts a desktop entry on `url` from its command line `exec` (the "Exec"
    /// value), when that takes nothing but the URL: the line's words as the desktop's launcher parses them,
    /// with the one word "%u" or "%U" replaced by the URL and "%%" by "%". None for a line that does not
    /// parse, takes no URL or more than one, puts the URL in the program's place, or has any other field
    /// code.
    static std::optional<std::vector<std::string>> commandLineFor(std::string_view exec,
                                                                  const std::string& url);

private:
    std::filesystem::path handler_;
    std::vector<std::string> ownSchemes_;
};

} // namespace qv
