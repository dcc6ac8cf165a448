#include "platform/desktop/URLOpener.h"

#include "platform/async/ThreadPool.h"
#include "platform/base/SharedLibraries.h"
#include "platform/base/Subprocess.h"
#include "platform/desktop/DesktopLog.h"
#include "platform/net/URLParser.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace qv {
namespace {

constexpr std::string_view kSettingsPaneScheme = "x-apple.systempreferences";
constexpr std::size_t kMaxURLLength = 16 * 1024;

void log(LogLevel level, std::string_view message) {
    desktopLog(level, "URLOpener", message);
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The characters a URL may hold (RFC 3986: unreserved, reserved and '%' of an escape).
bool isURLCharacter(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
        return true;
    }
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool hasOnlyURLCharacters(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if (static_cast<unsigned char>(c) >= 0x80 || !isURLCharacter(c)) {
            return false;
        }
        if (c == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) {
            return false;
        }
    }
    return true;
}

// The lower-cased scheme, or empty when `url` does not start with one (a relative reference).
std::string schemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return {};
    }
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return {};
        }
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

// The launched program's process is this one's child, and may run as long as the person keeps the browser:
// a thread of its own reaps it whenever it ends.
void reapInBackground(pid_t pid) {
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Runs a desktop entry's command line as the desktop's launcher does (the program looked up in PATH, standard
// input and output on /dev/null, no other descriptor of this process, signals as a new program has them, the
// entry named in GIO_LAUNCHED_DESKTOP_FILE), but without a copy of this process: the launcher forks, twice,
// and a fork copies the page tables of all the program holds, tens of milliseconds after a take.
bool runEntryCommand(const std::vector<std::string>& commandLine, const char* entryFile) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // This program's own launch entry, if it had one, is not the browser's.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text(*variable);
        if (text.rfind("GIO_LAUNCHED_DESKTOP_FILE=", 0) != 0 &&
            text.rfind("GIO_LAUNCHED_DESKTOP_FILE_PID=", 0) != 0) {
            environment.emplace_back(text);
        }
    }
    if (entryFile) {
        environment.push_back(std::string("GIO_LAUNCHED_DESKTOP_FILE=") + entryFile);
    }
    std::vector<std::string> arguments(commandLine);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        log(LogLevel::error,
            std::string("[URLOpener] Cannot start the web page handler: ") + std::strerror(rc));
        return false;
    }
    reapInBackground(pid);
    return true;
}

// GIO's application lookup and launching, looked up when the first web page is opened rather than linked: GIO
// and the libraries it brings were loaded before main and held the first window back. GLib itself comes with
// the toolkit and is linked.
#define QV_LIBGIO_FUNCTIONS(X)                                                                               \
    X(g_app_info_get_commandline)                                                                            \
    X(g_app_info_get_default_for_uri_scheme)                                                                 \
    X(g_desktop_app_info_get_boolean)                                                                        \
    X(g_desktop_app_info_get_filename)                                                                       \
    X(g_desktop_app_info_get_string)                                                                         \
    X(g_desktop_app_info_get_type)                                                                           \
    X(g_desktop_app_info_launch_uris_as_manager_with_fds)                                                    \
    X(g_object_unref)                                                                                        \
    X(g_type_check_instance_is_a)

struct Libgio {
    QV_LIBGIO_FUNCTIONS(QV_LIBRARY_FUNCTION)

    static constexpr const char* kCategory = "URLOpener";
    static constexpr const char* kLibraryName = "libgio";
    static std::variant<Libgio, std::string> open() {
        static constexpr std::array<const char*, 1> kSonames = {"libgio-2.0.so.0"};
        SharedLibraries library(kSonames);
        Libgio functions;
        // The library's handle also finds what its own dependency, GObject, defines.
        QV_LIBGIO_FUNCTIONS(QV_RESOLVE_LIBRARY_FUNCTION)
        return functions;
    }
};

// The registered application's desktop entry, when it has one.
GDesktopAppInfo* desktopEntry(const Libgio& gio, GAppInfo* application) {
    auto* instance = reinterpret_cast<GTypeInstance*>(application);
    return gio.g_type_check_instance_is_a(instance, gio.g_desktop_app_info_get_type())
               ? reinterpret_cast<GDesktopAppInfo*>(application)
               : nullptr;
}

// Whether the entry is started by running its command line and nothing else: no terminal, no working folder
// of its own, no activation over D-Bus.
bool startsByItsCommandLine(const Libgio& gio, GDesktopAppInfo* entry) {
    gchar* folder = gio.g_desktop_app_info_get_string(entry, "Path");
    const bool ownFolder = folder != nullptr && *folder != '\0';
    g_free(folder);
    return !ownFolder && !gio.g_desktop_app_info_get_boolean(entry, "Terminal") &&
           !gio.g_desktop_app_info_get_boolean(entry, "DBusActivatable");
}

// Starts the application the desktop registered for the URL's scheme straight from its desktop entry, as the
// desktop's own launchers do, with its standard input and output on /dev/null as with any other handler;
// false when there is none or it did not start. An entry that needs more than its command line run on the
// URL goes through the desktop's launcher, which leaves the browser to itself (not reaped here).
bool launchRegisteredApplication(const std::string& scheme, const std::string& url) {
    const auto* gio = loadedOrNull<Libgio>();
    if (gio == nullptr) {
        return false; // why was logged once; the generic handler opens the page
    }
    GAppInfo* application = gio->g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (!application) {
        return false;
    }
    GDesktopAppInfo* entry = desktopEntry(*gio, application);
    if (entry != nullptr && startsByItsCommandLine(*gio, entry)) {
        const char* exec = gio->g_app_info_get_commandline(application);
        if (auto commandLine = exec ? URLOpener::commandLineFor(exec, url) : std::nullopt) {
            const bool launched = runEntryCommand(*commandLine, gio->g_desktop_app_info_get_filename(entry));
            gio->g_object_unref(application);
            return launched;
        }
    }
    const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    GList* uris = g_list_append(nullptr, const_cast<char*>(url.c_str()));
    GError* error = nullptr;
    const bool launched = nowhere >= 0 && entry != nullptr &&
                          gio->g_desktop_app_info_launch_uris_as_manager_with_fds(
                              entry, uris, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                              nowhere, nowhere, nowhere, &error);
    if (error) {
        log(LogLevel::error, std::string("[URLOpener] Cannot start the web page handler: ") + error->message);
        g_error_free(error);
    }
    g_list_free(uris);
    gio->g_object_unref(application);
    if (nowhere >= 0) {
        ::close(nowhere);
    }
    return launched;
}

} // namespace

URLOpener::URLOpener(std::filesystem::path handler, std::vector<std::string> ownSchemes)
    : handler_(std::move(handler)), ownSchemes_(std::move(ownSchemes)) {}

URLOpener& URLOpener::shared() {
    static URLOpener opener;
    return opener;
}

URLOpener::Verdict URLOpener::check(std::string_view url) const {
    if (url.empty() || url.size() > kMaxURLLength || !hasOnlyURLCharacters(url)) {
        return Verdict::refused;
    }
    const std::string scheme = schemeOf(url);
    const std::string_view rest = url.substr(std::min(url.size(), scheme.size() + 1));
    if (scheme == "http" || scheme == "https") {
        // "//" before the host, and a host the program's URL parser finds: text such as "http://:80/" or
        // "https://[::1/" starts like a URL but names no host.
        const bool hasAuthority = rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
        const auto parts = hasAuthority ? parseURL(url) : std::nullopt;
        return parts && !parts->host.empty() ? Verdict::open : Verdict::refused;
    }
    if (scheme == "file") {
        return rest.substr(0, 3) == "///" || rest.substr(0, 12) == "//localhost/" ? Verdict::open
                                                                                  : Verdict::refused;
    }
    if (scheme == kSettingsPaneScheme) {
        return Verdict::unavailable;
    }
    if (!scheme.empty() && std::find(ownSchemes_.begin(), ownSchemes_.end(), scheme) != ownSchemes_.end()) {
        return Verdict::open;
    }
    return Verdict::refused;
}

bool URLOpener::open(const std::string& url) const {
    switch (check(url)) {
    case Verdict::refused: {
        const std::string scheme = schemeOf(url);
        log(LogLevel::error,
            "[URLOpener] Refused to open a URL (scheme: " + (scheme.empty() ? "none" : scheme) + ")");
        return false;
    }
    case Verdict::unavailable:
        log(LogLevel::info, "[URLOpener] System settings panes are not available on this desktop: " + url);
        return false;
    case Verdict::open:
        break;
    }
    // A web page is what a person waits for after a take: xdg-open's scripts spend a few hundred milliseconds
    // finding the same registered handler. Anything not placed that way still goes through xdg-open.
    if (handler_ == kDesktopHandler) {
        if (const std::string scheme = schemeOf(url);
            (scheme == "http" || scheme == "https") && launchRegisteredApplication(scheme, url)) {
            return true;
        }
    }
    try {
        // Started here so a failure to start is known; reaped on the blocking pool, and a handler that hangs
        // is ended after a minute.
        SubprocessOptions options;
        options.timeout = std::chrono::minutes(1);
        std::shared_ptr<Subprocess> child = Subprocess::launch(handler_, {url}, options);
        ThreadPool::io().post([child] { child->waitForExit(); });
        return true;
    } catch (const std::exception& error) {
        log(LogLevel::error, std::string("[URLOpener] Cannot start the URL handler: ") + error.what());
        return false;
    }
}

std::optional<std::vector<std::string>> URLOpener::commandLineFor(std::string_view exec,
                                                                  const std::string& url) {
    gint count = 0;
    gchar** words = nullptr;
    if (!g_shell_parse_argv(std::string(exec).c_str(), &count, &words, nullptr)) {
        return std::nullopt;
    }
    std::vector<std::string> parsed(words, words + count);
    g_strfreev(words);
    std::vector<std::string> commandLine;
    bool urlPlaced = false;
    for (const std::string& word : parsed) {
        if (word == "%u" || word == "%U") {
            // The URL in the program's place would be run as the program.
            if (urlPlaced || commandLine.empty()) {
                return std::nullopt;
            }
            commandLine.push_back(url);
            urlPlaced = true;
            continue;
        }
        std::string text;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] != '%') {
                text += word[i];
            } else if (i + 1 < word.size() && word[i + 1] == '%') {
                text += '%';
                ++i;
            } else {
                return std::nullopt; // a field code the launcher expands
            }
        }
        commandLine.push_back(std::move(text));
    }
    if (!urlPlaced) {
        return std::nullopt;
    }
    return commandLine;
}

bool URLOpener::reveal(const std::filesystem::path& path) const {
    if (!path.is_absolute()) {
        log(LogLevel::error, "[URLOpener] Refused to reveal a relative path");
        return false;
    }
    return open(fileURL(path.lexically_normal().parent_path()));
}

std::string URLOpener::fileURL(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) ||
            std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

} // namespace qv
