// Launch to window shown and drawn: starts a program and reports, in milliseconds, how long after the start a
// window of that process or a child of it (its _NET_WM_PID), with the title (and, when asked for, the size)
// given, became viewable on the X display, and how long until the program had drawn into it, and notes that
// window's size in the log; then ends the program and its children (SIGTERM to its process group, SIGKILL
// after a grace period) and waits for it, so the next launch meets no running instance.
//
// A mapped window shows nothing of its own until its program draws it: a person sees the window when it is
// drawn, which is the second figure. Both are kept, the first as the window system's view.
//
// It waits on X events, not on a poll: before the program starts it watches the root window's children
// (created, mapped, reparented by the window manager) and the drawing into each (DAMAGE), and on each map or
// drawing it asks the server whether a candidate is viewable, that is mapped with every ancestor (the window
// manager's frame) mapped too.
//
// Usage: qv_launch_waiter [--title T] [--size WxH] [--timeout S] [--grace S] [--log FILE] -- program args...
// Prints the two figures on stdout, shown then drawn; exit 0 when the window showed and was drawn, 1 when it
// was not (the program exited, or the time ran out), 2 on a usage error.

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::optional<std::string> title;
    int width = 0; // 0: any size
    int height = 0;
    double timeoutSeconds = 30;
    double graceSeconds = 20;
    std::string log = "/dev/null";
    std::vector<char*> command;
};

template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// Whether `process` is `ancestor` or runs under it: a program started through a wrapper (a profiler) shows
// its window from a child of the process started here.
bool descendsFrom(pid_t process, pid_t ancestor) {
    for (int depth = 0; process > 1 && depth < 16; ++depth) {
        if (process == ancestor) {
            return true;
        }
        std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The parent follows the state, after the command name in parentheses (which may hold spaces).
        const auto close = line.rfind(')');
        if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %*c %d", &process) != 1) {
            return false;
        }
    }
    return false;
}

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name) {
    auto reply = own(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

class Display {
public:
    Display() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_)) {
            throw std::runtime_error("cannot connect to the X display");
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        pidAtom_ = internAtom(c_, "_NET_WM_PID");
        nameAtom_ = internAtom(c_, "_NET_WM_NAME");
        utf8Atom_ = internAtom(c_, "UTF8_STRING");
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c_, &xcb_damage_id);
        if (damage == nullptr || !damage->present) {
            throw std::runtime_error("the X display has no DAMAGE extension");
        }
        damageNotify_ = static_cast<uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);
        // The extension answers no request before its version is asked.
        std::free(xcb_damage_query_version_reply(
            c_, xcb_damage_query_version(c_, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }
    ~Display() { xcb_disconnect(c_); }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    int fd() const { return xcb_get_file_descriptor(c_); }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }

    struct Shown {
        int width = 0;
        int height = 0;
        bool drawn = false;
    };

    // Handles the events that arrived; a window of `pid` that `options` accept once one is viewable, with
    // whether its program has drawn into it.
    std::optional<Shown> drain(pid_t pid, const Options& options) {
        bool mapped = false;
        while (auto* event = xcb_poll_for_event(c_)) {
            if ((event->response_type & 0x7f) == damageNotify_) {
                drawn_.insert(reinterpret_cast<xcb_damage_notify_event_t*>(event)->drawable);
                mapped = true;
                std::free(event);
                continue;
            }
            switch (event->response_type & 0x7f) {
            case XCB_CREATE_NOTIFY: {
                const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
                if (created->parent == root_) {
                    // Its own maps come to us too once it is reparented into a frame.
                    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                    xcb_change_window_attributes(c_, created->window, XCB_CW_EVENT_MASK, &mask);
                    candidates_.insert(created->window);
                    // Reported once, at the first drawing: enough to say it was drawn.
                    xcb_damage_create(c_, xcb_generate_id(c_), created->window,
                                      XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                    // It may have been mapped before the selection took effect.
                    mapped = true;
                }
                break;
            }
            case XCB_DESTROY_NOTIFY:
                candidates_.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
                drawn_.erase(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
                break;
            case XCB_MAP_NOTIFY:
            case XCB_REPARENT_NOTIFY:
            case XCB_CONFIGURE_NOTIFY:
                mapped = true;
                break;
            default:
                break;
            }
            std::free(event);
        }
        xcb_flush(c_);
        return mapped ? anyShown(pid, options) : std::nullopt;
    }

private:
    // A drawn window before one only shown: the program may show more than one that matches.
    std::optional<Shown> anyShown(pid_t pid, const Options& options) {
        std::optional<Shown> found;
        for (xcb_window_t window : candidates_) {
            if (auto size = shown(window, pid, options)) {
                const Shown candidate{size->first, size->second, drawn_.contains(window)};
                if (!found || (candidate.drawn && !found->drawn)) {
                    found = candidate;
                }
            }
        }
        return found;
    }

    std::optional<std::pair<int, int>> shown(xcb_window_t window, pid_t pid, const Options& options) {
        auto attributes =
            own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
            return std::nullopt;
        }
        auto owner = own(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (!owner || xcb_get_property_value_length(owner.get()) != 4 ||
            !descendsFrom(static_cast<pid_t>(*static_cast<uint32_t*>(xcb_get_property_value(owner.get()))),
                          pid)) {
            return std::nullopt;
        }
        auto geometry = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
        if (!geometry ||
            (options.width > 0 && (geometry->width != options.width || geometry->height != options.height))) {
            return std::nullopt;
        }
        if (options.title) {
            auto name = own(xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, window, nameAtom_, utf8Atom_, 0, 256), nullptr));
            if (!name || std::string_view(static_cast<const char*>(xcb_get_property_value(name.get())),
                                          static_cast<std::size_t>(
                                              xcb_get_property_value_length(name.get()))) != *options.title) {
                return std::nullopt;
            }
        }
        return std::pair<int, int>(geometry->width, geometry->height);
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
    xcb_atom_t nameAtom_ = XCB_ATOM_NONE;
    xcb_atom_t utf8Atom_ = XCB_ATOM_NONE;
    uint8_t damageNotify_ = 0;
    std::set<xcb_window_t> candidates_;
    std::set<xcb_window_t> drawn_;
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: qv_launch_waiter [--title T] [--size WxH] [--timeout S] [--grace S] "
                         "[--log FILE] -- program args...\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        const char* value = argv[++i];
        if (flag == "--title") {
            options.title = value;
        } else if (flag == "--size") {
            if (std::sscanf(value, "%dx%d", &options.width, &options.height) != 2) {
                usage();
            }
        } else if (flag == "--timeout") {
            options.timeoutSeconds = std::atof(value);
        } else if (flag == "--grace") {
            options.graceSeconds = std::atof(value);
        } else if (flag == "--log") {
            options.log = value;
        } else {
            usage();
        }
    }
    for (++i; i < argc; ++i) {
        options.command.push_back(argv[i]);
    }
    if (options.command.empty()) {
        usage();
    }
    options.command.push_back(nullptr);
    return options;
}

// Notes an event in the program's log, stamped as the app stamps its lines (UTC, milliseconds), so that its
// lines between the start and the window show where the time went.
void mark(int log, const char* what) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%s.%03ld qv_launch_waiter: %s\n", stamp,
                                now.tv_nsec / 1'000'000, what);
    if (n > 0 && write(log, line, static_cast<std::size_t>(n)) < 0) {
        // The mark is only a help for reading the log.
    }
}

pid_t start(const Options& options, int log) {
    mark(log, "start");
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execvp(options.command[0], options.command.data());
        std::fprintf(stderr, "qv_launch_waiter: cannot run %s: %s\n", options.command[0],
                     std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    setpgid(pid, pid); // as the child does: whichever runs first, the group exists before a signal to it
    return pid;
}

// Ends the program's process group: SIGTERM, then SIGKILL when it has not exited within the grace period.
// False when it had to be killed.
bool stop(pid_t pid, double graceSeconds) {
    kill(-pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::duration<double>(graceSeconds);
    while (Clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return true;
        }
        usleep(20'000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    try {
        Display display;
        const int log = open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0) {
            throw std::runtime_error("cannot open " + options.log);
        }
        const auto started = Clock::now();
        const pid_t pid = start(options, log);
        const auto deadline = started + std::chrono::duration<double>(options.timeoutSeconds);
        const auto since = [started] {
            return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        };
        std::optional<double> shownMs;
        std::optional<double> drawnMs;
        while (!drawnMs && Clock::now() < deadline && !display.broken()) {
            pollfd fd{display.fd(), POLLIN, 0};
            // The timeout only lets a program that exits without a window be noticed.
            poll(&fd, 1, 100);
            if (const auto shown = display.drain(pid, options)) {
                if (!shownMs) {
                    shownMs = since();
                    mark(log, ("window shown " + std::to_string(shown->width) + "x" +
                               std::to_string(shown->height))
                                  .c_str());
                }
                if (shown->drawn) {
                    drawnMs = since();
                    mark(log, "window drawn");
                }
            }
            if (!drawnMs && waitpid(pid, nullptr, WNOHANG) == pid) {
                std::fprintf(stderr, "qv_launch_waiter: %s exited before it %s the window\n",
                             options.command[0], shownMs ? "drew" : "showed");
                return 1;
            }
        }
        if (drawnMs) {
            std::printf("%.1f %.1f\n", *shownMs, *drawnMs);
            std::fflush(stdout);
        } else {
            mark(log, shownMs ? "window not drawn" : "no window");
            std::fprintf(stderr, "qv_launch_waiter: no window %s within %.0f s\n", shownMs ? "drawn" : "shown",
                         options.timeoutSeconds);
        }
        if (!stop(pid, options.graceSeconds)) {
            std::fprintf(stderr, "qv_launch_waiter: the program did not end within %.0f s of SIGTERM\n",
                         options.graceSeconds);
        }
        return drawnMs ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qv_launch_waiter: %s\n", error.what());
        return 1;
    }
}
