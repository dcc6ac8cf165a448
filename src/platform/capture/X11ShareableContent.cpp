/*
 * Lists the displays, windows and applications of an X session, and tells subscribers when they
 * may have changed. An enumeration reads the root window's facts, sends the requests for all
 * windows at once, turns the replies into windows from bottom to top, and then reverses them and
 * gathers their applications. A Watcher, made at the first subscription, follows X events on a
 * thread and connection of its own, so it never shares the enumerating connection. Its notices
 * carry only the kind of change, and a subscriber enumerates again to learn the new state. Pixel
 * positions and sizes are divided by the scale taken from Xft.dpi.
 */
#include "platform/capture/X11ShareableContent.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/randr.h>
#include <xcb/res.h>

#include "platform/base/Error.h"
#include "platform/capture/X11Connection.h"

namespace qv {

namespace {

// Stands for the whole X screen where no monitor can be listed.
constexpr std::uint32_t kWholeScreenDisplayID = 1;
// The _NET_WM_DESKTOP value of a window shown on every desktop.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

// The monitor list came with RandR 1.5. A server that answers 1.4 gives false here, and displays()
// falls back to the whole screen.
bool hasRandrMonitors(X11Connection& x) {
    if (!x.hasExtension(&xcb_randr_id)) {
        return false;
    }
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(x.get(), xcb_randr_query_version(x.get(), 1, 5), nullptr));
    return version && (version->major_version > 1 || version->minor_version >= 5);
}

// The process that made a window, as the server knows it (X-Resource 1.2): for clients that do not set
// _NET_WM_PID themselves, as many plain X programs (xmessage) do not. Nothing for a client of another
// machine, or without the extension.
class ClientProcesses {
public:
    // Without version 1.2 `usable_` stays false; ask() then returns nothing and pidOf() passes
    // that on, so callers need no check of their own.
    explicit ClientProcesses(X11Connection& x) : x_(x) {
        if (!x.hasExtension(&xcb_res_id)) {
            return;
        }
        XcbReply<xcb_res_query_version_reply_t> version(
            xcb_res_query_version_reply(x.get(), xcb_res_query_version(x.get(), 1, 2), nullptr));
        usable_ = version &&
                  (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }

    /// Asks now; read the answer with pidOf().
    std::optional<xcb_res_query_client_ids_cookie_t> ask(xcb_window_t window) {
        if (!usable_) {
            return std::nullopt;
        }
        // Any resource id of a client identifies that client, so the window's own id is enough to
        // ask for its process.
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        return xcb_res_query_client_ids(x_.get(), 1, &spec);
    }

    std::optional<pid_t> pidOf(std::optional<xcb_res_query_client_ids_cookie_t> cookie) {
        if (!cookie) {
            return std::nullopt;
        }
        XcbReply<xcb_res_query_client_ids_reply_t> reply(
            xcb_res_query_client_ids_reply(x_.get(), *cookie, nullptr));
        if (!reply) {
            return std::nullopt;
        }
        // The answer is a list of typed values; the first one that is a local process id, holds at
        // least one word and is not 0 wins.
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem != 0;
             xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                xcb_res_client_id_value_value_length(it.data) >= 1) {
                const std::uint32_t pid = xcb_res_client_id_value_value(it.data)[0];
                if (pid != 0) {
                    return static_cast<pid_t>(pid);
                }
            }
        }
        return std::nullopt;
    }

private:
    X11Connection& x_;
    bool usable_ = false;
};

} // namespace

// Each Display keeps its size in pixels, while its frame is divided by the scale: a 3840x2160
// monitor at 0,0 with scale 2 has the frame 0,0 1920x1080. The last argument of the monitor
// request, 1, leaves out inactive monitors.
std::vector<Display> X11ShareableContent::displays(X11Connection& x, int scale) {
    std::vector<Display> displays;
    auto toDisplay = [scale](std::uint32_t id, int px, int py, int width, int height) {
        return Display{
            id, width, height,
            Rect(double(px) / scale, double(py) / scale, double(width) / scale, double(height) / scale)};
    };
    if (hasRandrMonitors(x)) {
        XcbReply<xcb_randr_get_monitors_reply_t> monitors(
            xcb_randr_get_monitors_reply(x.get(), xcb_randr_get_monitors(x.get(), x.root(), 1), nullptr));
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem != 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                // The output id is what stays the same while the monitor is connected; a monitor without
                // outputs (set by xrandr --setmonitor) is known only by its name.
                const std::uint32_t id = m->nOutput > 0 ? xcb_randr_monitor_info_outputs(m)[0]
                                                        : static_cast<std::uint32_t>(m->name);
                displays.push_back(toDisplay(id, m->x, m->y, m->width, m->height));
            }
        }
    }
    // Reached without RandR 1.5, when the request fails, and when the server lists no active
    // monitor, so the result always holds at least one display.
    if (displays.empty()) {
        const xcb_screen_t& s = x.screen();
        displays.push_back(toDisplay(kWholeScreenDisplayID, 0, 0, s.width_in_pixels, s.height_in_pixels));
    }
    return displays;
}

namespace {

// Gives the first line of the file, or an empty string when the process is gone or the file cannot
// be read.
std::string procText(pid_t pid, const char* file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string text;
    std::getline(in, text);
    return text;
}

// The exe link cannot be read for another user's process, while comm usually can. The kernel cuts
// comm to 15 characters, so the link is tried first.
std::string executableName(pid_t pid) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? procText(pid, "comm") : target.filename().string();
}

// The pending requests for one window. Each cookie is good for one reply, which readWindow()
// collects.
struct WindowFacts {
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t position;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t netName, wmName, pid, wmClass, state, type, desktop;
};

// What the root window tells of the session: the client windows bottom to top, the current desktop and the
// active window.
struct RootFacts {
    std::vector<std::uint32_t> stacking;
    std::vector<std::uint32_t> currentDesktop;
    std::vector<std::uint32_t> active;
};

RootFacts readRootFacts(X11Connection& x) {
    const xcb_window_t root = x.root();
    // The limit counts 32-bit words, so 1 << 16 leaves room for 65536 windows where the default
    // would cut the list at 4096. All three properties are requested before the first is read, so
    // their waits overlap.
    auto stackingCookie =
        x.requestProperty(root, x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 1 << 16);
    auto desktopCookie = x.requestProperty(root, x.atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
    auto activeCookie = x.requestProperty(root, x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    RootFacts facts;
    facts.stacking = X11Connection::words(x.readProperty(stackingCookie));
    facts.currentDesktop = X11Connection::words(x.readProperty(desktopCookie));
    facts.active = X11Connection::words(x.readProperty(activeCookie));
    if (facts.stacking.empty()) {
        // No window manager: the root's children, bottom to top, stand in for the client list.
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), root), nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            facts.stacking.assign(children, children + xcb_query_tree_children_length(tree.get()));
        }
    }
    return facts;
}

// The atoms a window's facts are read with, interned once per enumeration.
struct WindowAtoms {
    explicit WindowAtoms(X11Connection& x)
        : utf8(x.atom("UTF8_STRING")), hidden(x.atom("_NET_WM_STATE_HIDDEN")),
          above(x.atom("_NET_WM_STATE_ABOVE")), below(x.atom("_NET_WM_STATE_BELOW")),
          typeDesktop(x.atom("_NET_WM_WINDOW_TYPE_DESKTOP")), typeDock(x.atom("_NET_WM_WINDOW_TYPE_DOCK")) {}
    xcb_atom_t utf8, hidden, above, below, typeDesktop, typeDock;
};

// Asks for every window's facts before reading any reply: one round trip for the whole list.
std::vector<WindowFacts> requestWindowFacts(X11Connection& x, const std::vector<std::uint32_t>& stacking,
                                            const WindowAtoms& atoms) {
    const xcb_window_t root = x.root();
    std::vector<WindowFacts> facts;
    facts.reserve(stacking.size());
    for (const xcb_window_t w : stacking) {
        // The values must follow the order of WindowFacts' fields: the seven property cookies
        // share one type, so a swap would compile unnoticed. Geometry is relative to the parent,
        // often a window manager's frame, so the window's origin is translated to the root
        // separately. WM_NAME is asked with any type because its encoding varies between clients.
        // The atom() calls in this loop reach the server only for the first window, as later ones
        // find the names cached.
        facts.push_back({xcb_get_geometry(x.get(), w), xcb_translate_coordinates(x.get(), w, root, 0, 0),
                         xcb_get_window_attributes(x.get(), w),
                         x.requestProperty(w, x.atom("_NET_WM_NAME"), atoms.utf8),
                         x.requestProperty(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY),
                         x.requestProperty(w, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL),
                         x.requestProperty(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                         x.requestProperty(w, x.atom("_NET_WM_STATE"), XCB_ATOM_ATOM),
                         x.requestProperty(w, x.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM),
                         x.requestProperty(w, x.atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL)});
    }
    return facts;
}

// The applications of the windows, one per process, in the order they were first met.
class ApplicationDirectory {
public:
    ApplicationDirectory(DesktopEntries& entries, const std::string& ownBundleIdentifier)
        : entries_(entries), ownBundleIdentifier_(ownBundleIdentifier) {}

    // The first window met for a process settles its application, whatever class its later windows
    // have. The id is this program's own, else the desktop entry's, else the executable's name;
    // the name is the entry's, else the window class, else comm. With class "XTerm", executable
    // "xterm" and no entry, the id is "xterm" and the name "XTerm". The returned reference stays
    // valid as more are added, because a std::map does not move its elements.
    const RunningApplication& of(pid_t pid, const std::string& windowClass) {
        if (auto it = byPid_.find(pid); it != byPid_.end()) {
            return it->second;
        }
        RunningApplication app;
        app.processID = pid;
        const std::string executable = executableName(pid);
        const auto entry = entries_.find(windowClass, executable);
        app.bundleIdentifier = pid == ownPid_ ? ownBundleIdentifier_ : (entry ? entry->id : executable);
        app.applicationName =
            entry ? entry->name : (windowClass.empty() ? procText(pid, "comm") : windowClass);
        order_.push_back(pid);
        return byPid_.emplace(pid, std::move(app)).first->second;
    }

    // Applications in the order of their topmost window, then the others met; this program is always listed.
    std::vector<RunningApplication> listed(const std::vector<Window>& topToBottom) {
        std::vector<RunningApplication> applications;
        std::vector<pid_t> seen;
        for (const Window& w : topToBottom) {
            if (w.owningApplication &&
                std::find(seen.begin(), seen.end(), w.owningApplication->processID) == seen.end()) {
                seen.push_back(w.owningApplication->processID);
                applications.push_back(*w.owningApplication);
            }
        }
        // Windows that enumerate() filtered out have already registered their process through
        // of(), so their applications still appear here, after those with listed windows.
        for (const pid_t pid : order_) {
            if (std::find(seen.begin(), seen.end(), pid) == seen.end()) {
                seen.push_back(pid);
                applications.push_back(byPid_[pid]);
            }
        }
        // This program may have no window at all; it is then looked up by its executable alone,
        // with an empty class.
        if (std::find(seen.begin(), seen.end(), ownPid_) == seen.end()) {
            applications.push_back(of(ownPid_, {}));
        }
        return applications;
    }

private:
    DesktopEntries& entries_;
    const std::string& ownBundleIdentifier_;
    std::map<pid_t, RunningApplication> byPid_;
    std::vector<pid_t> order_;
    const pid_t ownPid_ = getpid();
};

// WM_CLASS is "instance\0class\0": the class names the application.
std::string windowClassOf(const std::optional<X11Connection::Property>& wmClass) {
    std::string windowClass;
    if (wmClass) {
        const std::string& bytes = wmClass->bytes;
        const auto nul = bytes.find('\0');
        if (nul != std::string::npos) {
            // For "xterm\0XTerm\0" the first nul is at 5 and the second at 11, so 11 - 5 - 1 = 5
            // characters from position 6 give "XTerm". If the closing nul is missing, the count
            // becomes huge and substr() stops at the end of the text. Without any nul the class
            // stays empty.
            windowClass = bytes.substr(nul + 1, bytes.find('\0', nul + 1) - nul - 1);
        }
    }
    return windowClass;
}

bool hasAtom(const std::vector<std::uint32_t>& list, xcb_atom_t atom) {
    return std::find(list.begin(), list.end(), atom) != list.end();
}

// One window from the replies to its facts, all read; nothing for a window that went away while we asked,
// or that no window manager handles (override-redirect, input-only).
std::optional<Window> readWindow(X11Connection& x, WindowFacts& f, xcb_window_t id, int scale,
                                 const WindowAtoms& atoms, const RootFacts& root, ClientProcesses& clients,
                                 ApplicationDirectory& applications) {
    // Every reply is collected before the first early return. A reply left unread would stay
    // queued in the connection, which is kept for later enumerations.
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x.get(), f.geometry, nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> position(
        xcb_translate_coordinates_reply(x.get(), f.position, nullptr));
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x.get(), f.attributes, nullptr));
    const auto netName = x.readProperty(f.netName);
    const auto wmName = x.readProperty(f.wmName);
    const auto pidWords = X11Connection::words(x.readProperty(f.pid));
    const auto wmClass = x.readProperty(f.wmClass);
    const auto states = X11Connection::words(x.readProperty(f.state));
    const auto types = X11Connection::words(x.readProperty(f.type));
    const auto desktop = X11Connection::words(x.readProperty(f.desktop));
    if (!geometry || !position || !attributes) {
        return std::nullopt;
    }
    if (attributes->override_redirect != 0 || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
        return std::nullopt;
    }
    Window window;
    window.windowID = id;
    window.frame = Rect(double(position->dst_x) / scale, double(position->dst_y) / scale,
                        double(geometry->width) / scale, double(geometry->height) / scale);
    // A _NET_WM_NAME that is present but empty still wins over WM_NAME.
    if (netName) {
        window.title = netName->bytes;
    } else if (wmName) {
        window.title = wmName->bytes;
    }
    // The first match decides, type before state: a dock that also asks to be kept above counts as
    // a dock.
    window.windowLayer = hasAtom(types, atoms.typeDesktop) ? kDesktopWindowLayer
                         : hasAtom(types, atoms.typeDock)  ? kDockWindowLayer
                         : hasAtom(states, atoms.above)    ? kFloatingWindowLayer
                         : hasAtom(states, atoms.below)    ? kBelowWindowLayer
                                                           : kNormalWindowLayer;
    // A window counts as being on the current desktop when either side is unknown, as without a
    // window manager. With current desktop 0, a window on desktop 2 is off screen, while one on
    // kAllDesktops is not.
    const bool onCurrentDesktop = desktop.empty() || root.currentDesktop.empty() ||
                                  desktop[0] == kAllDesktops || desktop[0] == root.currentDesktop[0];
    // Viewable means that the window and all its ancestors are mapped. The hidden state is checked
    // as well, since a window manager may keep a minimised window mapped.
    window.isOnScreen =
        attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hasAtom(states, atoms.hidden) && onCurrentDesktop;
    window.isActive = !root.active.empty() && root.active[0] == window.windowID;
    std::optional<pid_t> pid;
    if (!pidWords.empty() && pidWords[0] != 0) {
        pid = static_cast<pid_t>(pidWords[0]);
    } else {
        // This waits for one more reply per window, so it is done only where _NET_WM_PID is
        // missing or 0. If the server cannot tell either, the window is listed without an owning
        // application.
        pid = clients.pidOf(clients.ask(window.windowID));
    }
    if (pid) {
        window.owningApplication = applications.of(*pid, windowClassOf(wmClass));
    }
    return window;
}

} // namespace

// Derives a whole-number scale from the Xft.dpi entry of the root's resource text, with 96 dpi as
// 1. 192 gives 2, 120 gives 1.25 and so 1, and 144 gives 1.5, which lround() takes up to 2. A
// missing property or entry, or a value that does not parse, gives 1, so the result can always be
// divided by.
int X11ShareableContent::scaleOf(X11Connection& x) {

    const auto resources =
        x.readProperty(x.requestProperty(x.root(), x.atom("RESOURCE_MANAGER"), XCB_ATOM_STRING, 1 << 16));
    if (!resources) {
        return 1;
    }
    const std::string& text = resources->bytes;
    const auto at = text.find("Xft.dpi:");
    // The match must begin a line, or it would be the tail of a longer resource name.
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) {
        return 1;
    }
    const double dpi = std::atof(text.c_str() + at + std::strlen("Xft.dpi:"));
    return std::max(1, static_cast<int>(std::lround(dpi / 96.0)));
}

ShareableContent X11ShareableContent::enumerate(X11Connection& x, DesktopEntries& entries,
                                                const std::string& ownBundleIdentifier,
                                                bool excludingDesktopWindows, bool onScreenWindowsOnly) {
    // On a broken connection every request comes back empty, which would look like a desktop
    // without windows; throwing keeps the two apart.
    if (!x.isAlive()) {
        throw Error(std::string(kX11ErrorDomain), 1, "The connection to the X display was lost");
    }
    ShareableContent content;
    const int scale = scaleOf(x);
    content.displays = displays(x, scale);

    const RootFacts root = readRootFacts(x);
    const WindowAtoms atoms(x);
    std::vector<WindowFacts> facts = requestWindowFacts(x, root.stacking, atoms);

    // Windows that name no process of their own (few): the server says which one made them.
    ClientProcesses clients(x);
    ApplicationDirectory applications(entries, ownBundleIdentifier);

    std::vector<Window> bottomToTop;
    // `facts` was built from the same list, so index i means the same window in both. Filters come
    // after readWindow(), when the replies have been collected and the application registered.
    for (std::size_t i = 0; i < root.stacking.size(); ++i) {
        std::optional<Window> window =
            readWindow(x, facts[i], root.stacking[i], scale, atoms, root, clients, applications);
        if (!window) {
            continue;
        }
        if (excludingDesktopWindows && window->windowLayer == kDesktopWindowLayer) {
            continue;
        }
        if (onScreenWindowsOnly && !window->isOnScreen) {
            continue;
        }
        bottomToTop.push_back(std::move(*window));
    }
    // X lists windows bottom to top; a stacking of A, B, C becomes C, B, A, the order listed()
    // expects.
    content.windows.assign(bottomToTop.rbegin(), bottomToTop.rend());
    content.applications = applications.listed(content.windows);
    return content;
}

// ---- the provider ----------------------------------------------------------------------------------------

struct X11ShareableContent::Watcher {
    // subscribe() uses it for the setup, and from the thread's start on only run() does, because a
    // connection serves one thread at a time.
    std::unique_ptr<X11Connection> connection;
    // An eventfd that is written once, to end run().
    int wakeFd = -1;
    std::thread thread;
    // Guards `nextId` and `subscribers`; not held while a callback runs.
    std::mutex mutex;
    std::mutex deliveryMutex; // held while callbacks run, so an unsubscribe waits out a running one
    std::uint64_t nextId = 1;
    // Shared pointers let notify() keep a callback alive after it was erased, and give it an
    // identity to compare, which std::function itself lacks.
    std::map<std::uint64_t, std::shared_ptr<std::function<void(ShareableContentChange)>>> subscribers;
    std::vector<Display> knownDisplays; // read before the thread starts, so no change slips in between

    // The order matters: wake the thread, join it, and only then close the descriptor it polls.
    // run() never reads the eventfd, so it stays readable and the wake is seen even if the thread
    // was not yet in poll(). The connection goes last, as a member, when no thread uses it.
    ~Watcher() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(wakeFd, &one, sizeof one);
            thread.join();
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    // Works on a copy of the list, so that callbacks run without `mutex` and may subscribe or
    // unsubscribe themselves. `deliveryMutex` is taken before `mutex` here; code that holds
    // `mutex` must therefore not wait for `deliveryMutex`.
    void notify(ShareableContentChange change) {
        std::vector<std::shared_ptr<std::function<void(ShareableContentChange)>>> callbacks;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, callback] : subscribers) {
                callbacks.push_back(callback);
            }
        }
        std::lock_guard delivering(deliveryMutex);
        for (auto& callback : callbacks) {
            {
                // An earlier callback or another thread may have unsubscribed this one since the
                // copy was made.
                std::lock_guard lock(mutex);
                if (std::none_of(subscribers.begin(), subscribers.end(),
                                 [&](const auto& entry) { return entry.second == callback; })) {
                    continue; // unsubscribed meanwhile
                }
            }
            (*callback)(change);
        }
    }

    // The thread's loop: drain the queued events into a few flags, notify once per kind of change,
    // then sleep in poll() until the server or the destructor wakes it. A burst of twenty title
    // changes read in one drain thus makes a single windows notice.
    void run() {
        X11Connection& x = *connection;
        const xcb_atom_t windowAtoms[] = {
            x.atom("_NET_CLIENT_LIST_STACKING"), x.atom("_NET_CLIENT_LIST"), x.atom("_NET_ACTIVE_WINDOW"),
            x.atom("_NET_CURRENT_DESKTOP"),      x.atom("_NET_WM_NAME"),     XCB_ATOM_WM_NAME};
        const xcb_atom_t resources = x.atom("RESOURCE_MANAGER");
        // 0 can stand for "no RandR" because extension events are numbered from 64 up.
        const std::uint8_t randrBase =
            x.hasExtension(&xcb_randr_id) ? xcb_get_extension_data(x.get(), &xcb_randr_id)->first_event : 0;
        std::vector<xcb_window_t> watchedClients;
        auto watchClients = [&] {
            // Titles live on the clients: follow their property changes too.
            auto list = X11Connection::words(x.readProperty(
                x.requestProperty(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 1 << 16)));
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            for (const xcb_window_t w : list) {
                // Only clients not seen in the previous list get the request. One that vanished
                // meanwhile causes an error, which arrives in the event queue with type 0 and
                // matches no branch below.
                if (std::find(watchedClients.begin(), watchedClients.end(), w) == watchedClients.end()) {
                    xcb_change_window_attributes(x.get(), w, XCB_CW_EVENT_MASK, &mask);
                }
            }
            watchedClients = std::move(list);
            xcb_flush(x.get());
        };
        watchClients();
        bool checkDisplays = false;
        while (true) {
            bool windows = false;
            bool clientsChanged = false;
            while (xcb_generic_event_t* raw = xcb_poll_for_event(x.get())) {
                XcbReply<xcb_generic_event_t> event(raw);
                // The top bit marks an event sent by another client; without it the code is the
                // plain type, so 0x9C is read as 28, PropertyNotify.
                const std::uint8_t type = event->response_type & 0x7f;
                if (randrBase != 0 && (type == randrBase + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                       type == randrBase + XCB_RANDR_NOTIFY)) {
                    checkDisplays = true;
                } else if (type == XCB_PROPERTY_NOTIFY) {
                    const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
                    if (p->atom == resources) {
                        checkDisplays = true; // the scale may have changed
                        windows = true;
                    } else if (std::find(std::begin(windowAtoms), std::end(windowAtoms), p->atom) !=
                               std::end(windowAtoms)) {
                        windows = true;
                        // Only the root's properties can bring new clients; a title change on a
                        // client needs a notice but no new list.
                        clientsChanged = clientsChanged || p->window == x.root();
                    }
                } else if (type == XCB_CONFIGURE_NOTIFY &&
                           reinterpret_cast<xcb_configure_notify_event_t*>(event.get())->window == x.root()) {
                    // The server tells of the root's own configuration when monitors are set or deleted
                    // (RandR 1.5 sends no RandR event for those), as well as when the screen's size changes.
                    checkDisplays = true;
                } else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY ||
                           type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY) {
                    windows = true;
                }
            }
            if (windows) {
                notify(ShareableContentChange::windows);
            }
            // Requests below may queue events inside xcb, which poll() would not see: drain again after them.
            if (checkDisplays) {
                checkDisplays = false;
                auto current = X11ShareableContent::displays(x, X11ShareableContent::scaleOf(x));
                // One change of monitors often raises several events; comparing with the last
                // known list lets only a real difference through.
                if (current != knownDisplays) {
                    knownDisplays = std::move(current);
                    notify(ShareableContentChange::displays);
                }
                continue;
            }
            if (clientsChanged) {
                watchClients();
                continue;
            }
            pollfd fds[2] = {{x.fileDescriptor(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            // A signal that interrupts poll() merely starts another round; any other failure ends
            // the thread.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            // A lost server makes the socket readable, the next drain marks the connection as
            // broken, and this test then ends the loop, which would otherwise spin.
            if ((fds[1].revents & POLLIN) != 0 || !x.isAlive()) {
                return;
            }
        }
    }
};

X11ShareableContent::X11ShareableContent(std::string displayName, std::string ownBundleIdentifier)
    : displayName_(std::move(displayName)), ownBundleIdentifier_(std::move(ownBundleIdentifier)) {}

X11ShareableContent::~X11ShareableContent() = default;

ShareableContent X11ShareableContent::enumerate(bool excludingDesktopWindows, bool onScreenWindowsOnly) {
    // Held for the whole enumeration, since concurrent callers share the connection and the
    // desktop entries.
    std::lock_guard lock(mutex_);
    if (connection_ && !connection_->isAlive()) {
        connection_.reset();
    }
    // If connecting throws, `connection_` stays empty and the next call tries again.
    if (!connection_) {
        connection_ = std::make_unique<X11Connection>(displayName_);
    }
    return enumerate(*connection_, entries_, ownBundleIdentifier_, excludingDesktopWindows,
                     onScreenWindowsOnly);
}

ShareableContentSubscription
X11ShareableContent::subscribe(std::function<void(ShareableContentChange)> onChange) {
    std::shared_ptr<Watcher> watcher;
    {
        std::lock_guard lock(mutex_);
        // The first subscription sets up the one watcher that later ones share. `watcher_` is
        // assigned last, so a setup that throws leaves nothing behind and the next call starts
        // afresh.
        if (!watcher_) {
            auto created = std::make_shared<Watcher>();
            created->connection = std::make_unique<X11Connection>(displayName_);
            X11Connection& x = *created->connection;
            // Property changes cover the client list, active window and desktop; substructure
            // covers the root's children being mapped, moved or destroyed; structure covers the
            // root's own configuration.
            const std::uint32_t rootMask = XCB_EVENT_MASK_PROPERTY_CHANGE |
                                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                                           XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(x.get(), x.root(), XCB_CW_EVENT_MASK, &rootMask);
            if (x.hasExtension(&xcb_randr_id)) {
                // The query tells the server which RandR version this client speaks; the reply is
                // collected but not used.
                XcbReply<xcb_randr_query_version_reply_t> version(
                    xcb_randr_query_version_reply(x.get(), xcb_randr_query_version(x.get(), 1, 5), nullptr));
                xcb_randr_select_input(x.get(), x.root(),
                                       XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                           XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                                           XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
            }
            xcb_flush(x.get());
            // Read after the events were selected: a change that comes later is already queued
            // when run() starts, and is compared with this list.
            created->knownDisplays = displays(x, scaleOf(x));
            created->wakeFd = ::eventfd(0, EFD_CLOEXEC);
            // The thread holds a plain pointer, as a shared one would keep the Watcher alive for
            // as long as its own thread runs. The pointer stays valid because the destructor joins
            // the thread.
            created->thread = std::thread([raw = created.get()] { raw->run(); });
            watcher_ = created;
        }
        watcher = watcher_;
    }
    std::uint64_t id = 0;
    {
        std::lock_guard lock(watcher->mutex);
        id = watcher->nextId++;
        watcher->subscribers.emplace(
            id, std::make_shared<std::function<void(ShareableContentChange)>>(std::move(onChange)));
    }
    // The weak pointer lets the subscription outlive the provider; ending it then does nothing.
    return ShareableContentSubscription([weak = std::weak_ptr<Watcher>(watcher), id] {
        if (auto w = weak.lock()) {
            {
                // Released before the wait below, because notify() takes `mutex` while it holds
                // `deliveryMutex`, and holding both the other way round could deadlock.
                std::lock_guard lock(w->mutex);
                w->subscribers.erase(id);
            }
            // A callback that unsubscribes runs on the watcher's thread, which already holds
            // `deliveryMutex`, and would wait for itself. On other threads, taking the lock once
            // means that no callback is still running when this returns.
            if (std::this_thread::get_id() != w->thread.get_id()) {
                std::lock_guard waitForDelivery(w->deliveryMutex);
            }
        }
    });
}

} // namespace qv
