/*
 * Turns a font source (an installed name, a web URL or a local file) into the name to draw with,
 * registering fetched or read fonts with fontconfig on the way. loadFont picks the route; the
 * remote and file routes both end in registerFont, which takes the PostScript name from the bytes,
 * writes them to a private folder and records source and name in a process-wide table that answers
 * later loads. Options, that table and the registry are shared by all threads, each behind its own
 * lock. Network and disk work happens outside those locks, except the writing and registering of a
 * new font.
 */
#include "core/model/FontLoader.h"

#include "core/model/PathConverter.h"
#include "platform/async/RunBlocking.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Locked.h"
#include "platform/base/UserFolders.h"
#include "platform/base/Utf8Text.h"
#include "platform/net/CurlHttpSession.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

namespace qv::FontLoader {

namespace {

// Indexed by the numeric value of FontLoadError::Kind, so the order must follow the enumerators.
constexpr std::array<std::string_view, 4> kKindNames = {"invalidURL", "downloadFailed", "registrationFailed",
                                                        "unsupportedFormat"};

// A function-local static is built on first use, so options can be set even from another file's
// static initialiser.
Locked<Options>& optionsSlot() {
    static Locked<Options> slot;
    return slot;
}

// Source -> PostScript name, for the life of the process.
Locked<std::map<std::string, std::string>>& loadedFonts() {
    static Locked<std::map<std::string, std::string>> table;
    return table;
}

void storeLoadedFont(const std::string& key, const std::string& name) {
    loadedFonts().withLock([&](auto& table) { table[key] = name; });
}

// Used when the options bring no session of their own. One session serves all such fetches; its 30
// s request timeout is accompanied by the per-request value that fetch sets from the options.
std::shared_ptr<HttpSession> defaultSession() {
    static const std::shared_ptr<HttpSession> session = [] {
        HttpSessionConfiguration configuration;
        configuration.timeoutIntervalForRequest = 30;
        configuration.timeoutIntervalForResource = 120;
        return std::make_shared<CurlHttpSession>(configuration);
    }();
    return session;
}

// ---- URLs
// -------------------------------------------------------------------------------------------------------

struct WebUrl {
    std::string scheme; // lower-cased
    std::string host;   // lower-cased; IPv6 literals keep their brackets
};

bool isUrlCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // Spaces, quotes, backslashes, control characters and non-ASCII bytes are not in the set, so
    // text containing one is no URL. A "%" is accepted without looking at the digits after it.
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

char lower(char c) {
    // Handles ASCII only and ignores the locale, so scheme and host comparisons give the same
    // answer on every system.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// An absolute URL with a scheme and, for http(s), a host; nothing for text that is no such URL.
std::optional<WebUrl> parseWebUrl(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), isUrlCharacter))
        return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    WebUrl url;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool valid = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!valid)
            return std::nullopt;
        url.scheme.push_back(lower(c));
    }
    std::string_view rest = text.substr(colon + 1);
    // Without "//" there is no authority to read: "http:abc" is refused, while "mailto:abc" is
    // returned with an empty host.
    if (!rest.starts_with("//"))
        return url.scheme == "http" || url.scheme == "https" ? std::nullopt : std::optional(url);
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information is cut off before the host is read, up to the last "@". The authority
    // "me@Host:8443" thus becomes "Host:8443", then "Host", and is stored as "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 literal contains colons itself, so it is cut at "]" and the port search is
    // left to the other branch.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (const auto portColon = host.find(':'); portColon != std::string_view::npos) {
        host = host.substr(0, portColon);
    }
    if (host.empty())
        return std::nullopt;
    for (char c : host)
        url.host.push_back(lower(c));
    return url;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    // A dotted IPv4 address in 127.0.0.0/8.
    if (!host.starts_with("127."))
        return false;
    int parts = 0;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing dot yields one more, empty part and is refused.
    // After the last part `start` is size + 1, which ends the loop.
    while (start <= host.size()) {
        const auto end = std::min(host.find('.', start), host.size());
        const auto part = std::string_view(host).substr(start, end - start);
        // The length and digit tests come before std::stoi, which therefore sees one to three
        // digits and can neither throw nor overflow.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        start = end + 1;
    }
    // Short forms are refused: "127.1" has two parts.
    return parts == 4;
}

// Whether a URL may be downloaded: https always; plain http only for a loopback host when the options allow
// it.
bool isFetchAllowed(const WebUrl& url, const Options& options) {
    if (url.scheme == "https")
        return true;
    return url.scheme == "http" && options.allowLoopbackHttp && isLoopbackHost(url.host);
}

// GET with the guards of the loader: a non-2xx reply, an oversized body or a redirect to a URL that may not
// be fetched gives downloadFailed; transport errors pass through unchanged.
Task<Bytes> fetch(std::string url, Options options) {
    // `options` is this coroutine's own copy, so a setOptions call during the transfer does not
    // change the limits it is checked against.
    auto session = options.session ? options.session : defaultSession();
    HttpRequest request(url);
    request.timeoutInterval = options.requestTimeoutSeconds;
    request.followRedirects = true;
    HttpResult result = co_await session->data(std::move(request));
    const int status = result.response.statusCode;
    if (status < 200 || status > 299)
        throw FontLoadError(FontLoadError::Kind::downloadFailed);
    if (result.body.size() > options.maxDownloadBytes)
        throw FontLoadError(FontLoadError::Kind::downloadFailed);
    // A different final URL means the request was redirected, and that URL has to pass the same
    // rule as the first; an https request that ends on plain http at an outside host fails.
    if (!result.response.url.empty() && result.response.url != url) {
        const auto finalUrl = parseWebUrl(result.response.url);
        if (!finalUrl || !isFetchAllowed(*finalUrl, options))
            throw FontLoadError(FontLoadError::Kind::downloadFailed);
    }
    co_return std::move(result.body);
}

// The first url(...) of a format: "url(", one or more characters other than ")", ".", the format and ")". The
// candidate for each "url(" therefore ends at the first ")" after it.
std::optional<std::string> firstFontUrl(std::string_view css, std::string_view format) {
    const std::string suffix = "." + std::string(format);
    for (auto start = css.find("url("); start != std::string_view::npos;
         start = css.find("url(", start + 1)) {
        const auto close = css.find(')', start + 4);
        // With no ")" left after this point, no later "url(" can be closed either, so the search
        // ends.
        if (close == std::string_view::npos)
            return std::nullopt;
        const auto content = css.substr(start + 4, close - start - 4);
        // For "woff2" the suffix is ".woff2": the content "a/b.woff2" matches, ".woff2" alone is
        // too short, and a quoted URL does not match because it ends in the quote.
        if (content.size() > suffix.size() && content.ends_with(suffix)) {
            std::string matched(css.substr(start, close + 1 - start));
            std::string url;
            // Drops every "url(" and ")" from the match, not just the outer pair, and keeps the
            // other characters in order.
            for (std::size_t i = 0; i < matched.size();) {
                if (matched.compare(i, 4, "url(") == 0) {
                    i += 4;
                } else if (matched[i] == ')') {
                    ++i;
                } else {
                    url.push_back(matched[i++]);
                }
            }
            return url;
        }
    }
    return std::nullopt;
}

// ---- Registration
// ------------------------------------------------------------------------------------------------

struct Registry {
    // Guards the other members. writeFontFile expects its caller to hold it, since it sets
    // `folder` and advances `counter`.
    std::mutex mutex;
    std::set<std::string> registered; // PostScript names registered with fontconfig
    std::filesystem::path folder;     // private folder of the registered font files
    unsigned counter = 0;

    // Runs when the process ends normally and removes the font files with their folder; errors are
    // ignored because nobody is left to handle them.
    ~Registry() {
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// The PostScript name of the font in the bytes, or nothing when FreeType cannot read them as a font.
std::optional<std::string> postScriptName(const Bytes& data) {
    if (data.empty())
        return std::nullopt;
    // Each call opens its own FreeType library, so concurrent calls share no FreeType state and
    // need no lock.
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return std::nullopt;
    std::optional<std::string> name;
    FT_Face face = nullptr;
    // Reads face 0 only, so a font collection is known by the name of its first face. The face
    // refers to the bytes in `data` without copying them, and is released before the library it
    // belongs to.
    if (FT_New_Memory_Face(library, data.data(), static_cast<FT_Long>(data.size()), 0, &face) == 0) {
        if (const char* ps = FT_Get_Postscript_Name(face); ps && *ps)
            name = ps;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return name;
}

// Writes the bytes to a new file of the private font folder (mode 0600 inside a 0700 folder).
std::optional<std::filesystem::path> writeFontFile(Registry& reg, const Bytes& data) {
    // The folder is made on the first registration. mkdtemp replaces the X characters in place,
    // which is why the pattern is a modifiable string; `folder` stays empty on failure, so the
    // next registration tries again.
    if (reg.folder.empty()) {
        std::string pattern = (UserFolders::temporary() / "quorvia-fonts-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return std::nullopt;
        reg.folder = pattern;
    }
    // The counter advances even when the write fails, so a name is not reused, and O_EXCL refuses
    // a file that already exists.
    const auto path = reg.folder / ("font-" + std::to_string(++reg.counter));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    std::size_t written = 0;
    // write may accept only part of the data, so the loop continues from what was taken. An
    // interrupted call is repeated; any other failure removes the partial file.
    while (written < data.size()) {
        const auto n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            std::filesystem::remove(path);
            return std::nullopt;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}

std::vector<std::string> listedStrings(FcPattern* pattern, const char* object) {
    std::vector<std::string> values;
    FcObjectSet* objects = FcObjectSetBuild(object, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    if (set) {
        for (int i = 0; i < set->nfont; ++i) {
            FcChar8* value = nullptr;
            // Takes only the first value of each font, so a family name listed second is not
            // reported. The string belongs to the font set and is copied before the set is
            // destroyed.
            if (FcPatternGetString(set->fonts[i], object, 0, &value) == FcResultMatch && value)
                values.emplace_back(reinterpret_cast<const char*>(value));
        }
        FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
    return values;
}

// Whether some font has exactly this value under object (fontconfig compares strings ignoring case); a
// listing matches exactly, unlike the best-match query.
bool hasFontWith(const char* object, const std::string& name) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, object, reinterpret_cast<const FcChar8*>(name.c_str()));
    const bool found = !listedStrings(pattern, object).empty();
    FcPatternDestroy(pattern);
    return found;
}

// Registration writes a file and lets fontconfig scan it: blocking work, kept off the caller's executor.
Task<std::string> registerInBackground(Bytes data, std::string cacheKey) {
    // The references point into this coroutine's frame, which stays alive until runBlocking has
    // finished because the result is awaited here.
    auto work = [&data, &cacheKey] {
        return registerFont(data, cacheKey);
    };
    co_return co_await runBlocking(work);
}

} // namespace

FontLoadError::FontLoadError(Kind kind)
    : Error("FontLoader.FontLoadError", static_cast<std::int64_t>(kind),
            std::string(kKindNames[static_cast<std::size_t>(kind)])),
      kind_(kind) {}

Options options() {
    return optionsSlot().get();
}

void setOptions(Options options) {
    optionsSlot().set(std::move(options));
}

// Tries the cheapest answers first: the table, then fontconfig, then a download or file read. The
// source text as given is the table key, so two spellings of one location are loaded separately,
// though a face they share is registered once.
Task<std::string> loadFont(std::string source) {
    if (auto cached = loadedFont(source))
        co_return *cached;
    // An installed font is returned under the name asked for, which may be a family or full name,
    // and is not entered in the table.
    if (isFontAvailable(source))
        co_return source;
    if (source.starts_with("http://") || source.starts_with("https://"))
        co_return co_await loadRemoteFont(source);
    if (source.starts_with("/") || source.starts_with("file://")) {
        std::filesystem::path path = source;
        if (source.starts_with("file://")) {
            // A file URL that does not parse is answered like any other text that is no URL.
            const std::string converted = PathConverter::fileSystemPath(source);
            if (converted == source)
                throw FontLoadError(FontLoadError::Kind::invalidURL);
            path = converted;
        }
        auto read = [&path] {
            return readFile(path);
        };
        const Bytes bytes = co_await runBlocking(read);
        co_return co_await registerInBackground(bytes, source);
    }
    // Other text, such as the name of a font that is not installed or an empty string, gives the
    // fallback name instead of an error, so callers cannot detect this case by catching.
    co_return std::string(kFallbackFontName);
}

Task<std::string> loadRemoteFont(std::string url) {
    // One snapshot of the options serves both the URL check and the fetch. The table is not
    // consulted here, so calling this directly downloads again.
    const Options current = options();
    if (!current.webFontStylesheetHost.empty() &&
        url.find(current.webFontStylesheetHost) != std::string::npos)
        co_return co_await loadWebFontStylesheet(url);
    const auto parsed = parseWebUrl(url);
    if (!parsed || !isFetchAllowed(*parsed, current))
        throw FontLoadError(FontLoadError::Kind::invalidURL);
    const Bytes bytes = co_await fetch(url, current);
    co_return co_await registerInBackground(bytes, url);
}

Task<std::string> loadWebFontStylesheet(std::string url) {
    const Options current = options();
    const auto parsed = parseWebUrl(url);
    if (!parsed || !isFetchAllowed(*parsed, current))
        throw FontLoadError(FontLoadError::Kind::invalidURL);
    const Bytes stylesheet = co_await fetch(url, current);
    const std::string css = toString(stylesheet);
    if (!isValidUtf8(css))
        throw FontLoadError(FontLoadError::Kind::downloadFailed);
    std::optional<std::string> fontUrl;
    // The formats are tried in the order of kStylesheetFormats, so an earlier format wins even if
    // a later one appears first in the stylesheet.
    for (std::string_view format : kStylesheetFormats) {
        if ((fontUrl = firstFontUrl(css, format)))
            break;
    }
    if (!fontUrl)
        throw FontLoadError(FontLoadError::Kind::downloadFailed);
    // The stylesheet names the file: only a URL that may be fetched is followed.
    const auto parsedFont = parseWebUrl(*fontUrl);
    if (!parsedFont || !isFetchAllowed(*parsedFont, current))
        throw FontLoadError(FontLoadError::Kind::downloadFailed);
    const Bytes bytes = co_await fetch(*fontUrl, current);
    // Cached under the stylesheet URL, not the font file's, because that is the source a caller
    // will ask for again.
    co_return co_await registerInBackground(bytes, url);
}

std::string registerFont(const Bytes& data, const std::string& cacheKey) {
    const auto name = postScriptName(data);
    if (!name)
        throw FontLoadError(FontLoadError::Kind::registrationFailed);
    auto& reg = registry();
    {
        // Held from the lookup to the insert, so two threads loading the same face at once write
        // and register it only once.
        std::lock_guard lock(reg.mutex);
        // Registered before (by this key or another): fontconfig already knows the face.
        if (!reg.registered.contains(*name)) {
            const auto path = writeFontFile(reg, data);
            if (!path)
                throw FontLoadError(FontLoadError::Kind::registrationFailed);
            if (!FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path->c_str()))) {
                std::error_code ignored;
                std::filesystem::remove(*path, ignored);
                throw FontLoadError(FontLoadError::Kind::registrationFailed);
            }
            // Recorded only after fontconfig accepted the file; a failed attempt leaves no entry
            // and can be repeated.
            reg.registered.insert(*name);
        }
    }
    // Done after the registry lock is released, so the two locks are never held together. An
    // already registered face also gets its new key here.
    storeLoadedFont(cacheKey, *name);
    return *name;
}

void forgetFont(const std::string& postScriptName) {
    // Removes every source that led to this name, but only from the table. The face stays
    // registered with fontconfig, so loading the source again reads the bytes anew and then skips
    // the file writing.
    loadedFonts().withLock([&](auto& table) {
        std::erase_if(table, [&](const auto& entry) { return entry.second == postScriptName; });
    });
}

std::optional<std::string> loadedFont(const std::string& source) {
    return loadedFonts().withLock([&](const auto& table) -> std::optional<std::string> {
        const auto it = table.find(source);
        return it == table.end() ? std::nullopt : std::optional(it->second);
    });
}

std::vector<std::string> availableFontFamilies() {
    // A pattern without properties matches all fonts fontconfig knows, including those registered
    // by this process.
    FcPattern* pattern = FcPatternCreate();
    auto families = listedStrings(pattern, FC_FAMILY);
    FcPatternDestroy(pattern);
    // std::unique drops only neighbouring duplicates, so the sort has to come first; regular and
    // bold faces of one family then leave a single entry.
    std::sort(families.begin(), families.end());
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

bool isFontAvailable(const std::string& name) {
    if (name.empty())
        return false;
    // The PostScript name is tried as well, so a name returned by registerFont counts as available
    // when it is later passed as a source.
    return hasFontWith(FC_FAMILY, name) || hasFontWith(FC_FULLNAME, name) ||
           hasFontWith(FC_POSTSCRIPT_NAME, name);
}

} // namespace qv::FontLoader
