#include "support/app/AppDriver.h"

#include "local-backend/LocalBackend.h"
#include "local-backend/ScriptedServer.h"
#include "platform/base/Subprocess.h"
#include "support/PrivateKeyring.h"
#include "support/ProcessHelpers.h"
#include "support/PulseSession.h"
#include "support/TempDir.h"
#include "support/XServerQueries.h"
#include "support/XvfbSession.h"

#include <QImage>

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

namespace qv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- storage relay ----

/// Passes every request on to the storage server and its reply back, unless held: a held request waits at
/// the gate, and once let go is either passed on or dropped as if the server had gone.
class StorageRelay : public ScriptedServer {
public:
    // The four methods share one route label, so a single gate and a single request log cover them
    // all. The routes are added before start(), so no request can arrive while only some of them
    // exist.
    explicit StorageRelay(std::string storage) : storage_(std::move(storage)) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            addRoute(method, "(.*)", kRoute,
                     [this](const RecordedRequest& request) { return relay(request); });
        }
        start();
    }
    // Stops the server here rather than leaving it to the base class: the handlers use this
    // class's members, which are already destroyed by the time the base destructor runs.
    ~StorageRelay() override { stop(); }

    // The gate is shared between the server, where requests wait at it, and gate_, through which
    // held() counts them. Calling this again installs a fresh gate and loses sight of the earlier
    // one.
    void hold() {
        std::lock_guard lock(mutex_);
        gate_ = std::make_shared<HoldGate>();
        setGate(kRoute, gate_);
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return gate_ ? gate_->held() : 0;
    }
    void releaseDroppingHeld() {
        std::shared_ptr<HoldGate> gate;
        {
            std::lock_guard lock(mutex_);
            gate = std::exchange(gate_, nullptr);
            // Marks the newest request logged so far. With sequences up to 7 in the log, requests
            // 1 to 7 that still reach relay() are dropped and number 8 is passed on; an empty log
            // leaves the mark at 0.
            const auto log = requests(kRoute);
            dropThrough_ = log.empty() ? 0 : log.back().sequence;
        }
        // The mark is set by now, so a request let go here finds it in relay() and is dropped. The
        // gate is taken off the route before it opens, and both happen outside mutex_, which
        // relay() needs for its own check.
        setGate(kRoute, nullptr);
        if (gate) {
            gate->release();
        }
    }
    std::size_t stored() const { return stored_; }

private:
    static constexpr const char* kRoute = "storage";

    // Runs on the server's threads. The lock covers only the comparison with the drop mark, not
    // the transfer, so hold() and held() never wait for a slow upload.
    Reply relay(const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex_);
            if (request.sequence <= dropThrough_) {
                return Reply::drop();
            }
        }
        // A client for each request, so that transfers running side by side share no connection
        // state.
        httplib::Client client(storage_);
        client.set_connection_timeout(10s);
        client.set_read_timeout(60s);
        client.set_write_timeout(60s);
        httplib::Headers headers;
        std::string contentType;
        for (const auto& [name, value] : request.headers) {
            const std::string lower = [&] {
                std::string text = name;
                std::transform(text.begin(), text.end(), text.begin(), ::tolower);
                return text;
            }();
            // Header names are compared in lower case because HTTP ignores their case. The content
            // type travels as an argument of its own, and the client sets host, length and
            // connection handling anew for its own connection; copying those would describe the
            // wrong one. The rest goes on under its original spelling.
            if (lower == "content-type") {
                contentType = value;
            } else if (lower != "host" && lower != "content-length" && lower != "connection" &&
                       lower != "transfer-encoding" && lower != "expect") {
                headers.emplace(name, value);
            }
        }
        httplib::Result result = request.method == "GET"      ? client.Get(request.target, headers)
                                 : request.method == "DELETE" ? client.Delete(request.target, headers)
                                 : request.method == "PUT"
                                     ? client.Put(request.target, headers, request.body, contentType)
                                     : client.Post(request.target, headers, request.body, contentType);
        // No reply from storage at all becomes a dropped connection, so the uploader sees a
        // network failure rather than an HTTP status made up here. An error status from storage is
        // passed on as it came.
        if (!result) {
            return Reply::drop();
        }
        // Counts what storage accepted, not what was sent: any method but GET with a 2xx status,
        // so POST and DELETE count as well as PUT. Dropped and refused requests leave the number
        // alone.
        if (result->status >= 200 && result->status < 300 && request.method != "GET") {
            ++stored_;
        }
        Reply reply = Reply::text(result->status, result->body, result->get_header_value("Content-Type"));
        for (const auto& [name, value] : result->headers) {
            const std::string lower = [&] {
                std::string text = name;
                std::transform(text.begin(), text.end(), text.begin(), ::tolower);
                return text;
            }();
            // Only the headers an S3 client needs from a reply are carried over, such as the ETag
            // of an uploaded part. The content type has already gone into the reply above.
            if (lower == "etag" || lower == "location" || lower.starts_with("x-amz-")) {
                reply.headers.emplace_back(name, value);
            }
        }
        return reply;
    }

    std::string storage_;
    // Guards gate_ and dropThrough_, which the test's thread writes and the server's threads read.
    // stored_ is atomic instead, so relay() can count without taking the lock.
    mutable std::mutex mutex_;
    std::shared_ptr<HoldGate> gate_;
    std::size_t dropThrough_ = 0;
    std::atomic<std::size_t> stored_{0};
};

namespace {

// ---- X ----

struct XConnection {
    // Opens one connection and closes it with the object. A failed xcb connection still has to be
    // disconnected, and that is done here because the destructor does not run when a constructor
    // throws.
    explicit XConnection(const std::string& display) {
        xcb = connectToDisplay(display);
        if (xcb_connection_has_error(xcb)) {
            xcb_disconnect(xcb);
            throw std::runtime_error("cannot connect to X display " + display);
        }
        screen = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data;
        root = screen->root;
    }
    ~XConnection() { xcb_disconnect(xcb); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // Asks for something that has a reply and waits for it. The server handles a connection's
    // requests in order, so once the reply is here everything sent before it has been processed,
    // not merely buffered.
    void sync() const { std::free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr)); }
    xcb_atom_t atom(const char* name) const {
        auto* reply = xcb_intern_atom_reply(
            xcb, xcb_intern_atom(xcb, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return result;
    }
    // Reads at most 4096 four-byte units, 16384 bytes. A window that has gone, a property that is
    // not set and one of another type all give an empty string, so callers check the size before
    // they decode.
    std::string property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) const {
        auto* reply =
            xcb_get_property_reply(xcb, xcb_get_property(xcb, 0, window, property, type, 0, 4096), nullptr);
        std::string value;
        if (reply) {
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         std::size_t(xcb_get_property_value_length(reply)));
        }
        std::free(reply);
        return value;
    }
    // Detail 0 makes this an absolute move in root coordinates. The sync makes sure the pointer is
    // there before the caller goes on to press a button.
    void motion(int x, int y) const {
        xcb_test_fake_input(xcb, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, std::int16_t(x),
                            std::int16_t(y), 0);
        sync();
    }
    void button(bool press, std::uint8_t button = 1) const {
        xcb_test_fake_input(xcb, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        sync();
    }

    xcb_connection_t* xcb = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t root = XCB_NONE;
};

// A short pause between input events, so the program sees a press and a release as a person's (Qt merges
// or drops events that arrive within the same moment); not a wait for state.
void humanPause() {
    std::this_thread::sleep_for(40ms);
}

// Turns one part of a chord into an X keysym. The names are matched with their case, so "Return"
// and "ctrl" are known while "return" and "Ctrl" end in the exception.
xcb_keysym_t keysymOf(const std::string& name) {
    static const std::map<std::string, xcb_keysym_t> named = {
        {"ctrl", 0xffe3},   {"control", 0xffe3}, {"shift", 0xffe1}, {"alt", 0xffe9},   {"super", 0xffeb},
        {"Return", 0xff0d}, {"Escape", 0xff1b},  {"Tab", 0xff09},   {"space", 0x20},   {"BackSpace", 0xff08},
        {"Delete", 0xffff}, {"Left", 0xff51},    {"Up", 0xff52},    {"Right", 0xff53}, {"Down", 0xff54},
    };
    if (const auto found = named.find(name); found != named.end()) {
        return found->second;
    }
    // The function keys have consecutive keysyms from F1 at 0xffbe: F5 gives 0xffbe + 5 - 1 =
    // 0xffc2. A lone "F" is too short for this branch and is taken as the letter below.
    if (name.size() >= 2 && name[0] == 'F' && std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
        return xcb_keysym_t(0xffbe + std::stoi(name.substr(1)) - 1);
    }
    // Printable ASCII characters are their own keysyms. Letters are lowered to the unshifted key,
    // so "A" presses the same key as "a"; a capital needs "shift+a". Space lies outside the range
    // and goes by its name.
    if (name.size() == 1 && name[0] > 0x20 && name[0] < 0x7f) {
        return xcb_keysym_t(std::tolower(static_cast<unsigned char>(name[0])));
    }
    throw std::invalid_argument("no key named '" + name + "'");
}

// A plus sign separates only when a name stands before it; otherwise it is itself the key.
// "ctrl+shift+a" gives three names, and "ctrl++" gives "ctrl" and "+".
std::vector<std::string> splitChord(const std::string& chord) {
    std::vector<std::string> keys;
    std::string current;
    for (char c : chord) {
        if (c == '+' && !current.empty()) {
            keys.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        keys.push_back(current);
    }
    return keys;
}

// A file that cannot be opened reads as an empty string, not an error. Polling code relies on
// this, for instance while the browser has not yet written its log.
std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path sourceDirectory() {
    const char* folder = std::getenv("QV_SOURCE_DIR");
    if (!folder) {
        throw std::runtime_error("QV_SOURCE_DIR is not set: run the test through ctest");
    }
    return folder;
}

} // namespace

// ---- set-up ----

AppDriver::AppDriver() : AppDriver(Options{}) {}

// The order matters: every server and folder needs root_ or stands alone, the relay needs the
// storage server's endpoint, and prepareRunFolder() comes last because it writes the endpoints of
// all of them into the program's configuration.
AppDriver::AppDriver(Options options) : options_(std::move(options)) {
    // The standard library fills the narrow-character table of the global locale lazily, on first use, by
    // whichever thread comes first: filled here at once, before the backend's threads start, the regular
    // expressions compiled on them and on the test's thread only read it.
    {
        const auto& characters = std::use_facet<std::ctype<char>>(std::locale());
        char all[256];
        char narrowed[256];
        for (int i = 0; i < 256; ++i) {
            all[i] = static_cast<char>(i);
        }
        characters.narrow(all, all + 256, '\0', narrowed);
        characters.widen('\0'); // its table is filled lazily too
    }
    root_ = std::make_unique<TempDir>("qv-app");
    for (const char* folder : {"home/.config", "home/.local/share/applications", "home/.cache",
                               "home/.local/state", "runtime", "run", "backend"}) {
        fs::create_directories(*root_ / folder);
    }
    // The XDG rules want a runtime directory that only its owner can enter, so the mode is set to
    // 0700 whatever the umask made of it.
    fs::permissions(*root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    keyring_ = std::make_unique<PrivateKeyring>();
    x_ = std::make_unique<XvfbSession>(XvfbOptions{options_.screenWidth, options_.screenHeight, true});
    pulse_ = std::make_unique<PulseSession>();
    // The microphone: a steady tone as the only (so default) source besides the monitors.
    if (options_.microphoneInBlocks) {
        pulse_->loadModule("module-sine-source", "source_name=qv_microphone frequency=440");
    } else {
        // Played into a sink of its own, whose monitor hands it over in the stream's own fragments.
        pulse_->loadModule("module-null-sink", "sink_name=qv_microphone_tone");
        pulse_->loadModule("module-sine", "sink=qv_microphone_tone frequency=440");
        pulse_->loadModule("module-remap-source",
                           "master=qv_microphone_tone.monitor source_name=qv_microphone");
        // There are two sinks now, and the tone's own must not become the default, or what
        // programs play would be mixed into the microphone. The default is therefore pinned to the
        // session's sink.
        if (pulse_->run({"pactl", "set-default-sink", PulseSession::kSink}) != 0) {
            throw std::runtime_error("AppDriver: cannot keep the default sink");
        }
    }
    if (pulse_->run({"pactl", "set-default-source", "qv_microphone"}) != 0) {
        throw std::runtime_error("AppDriver: cannot make the tone the default microphone");
    }

    LocalBackend::Options backend;
    backend.dataFolder = *root_ / "backend";
    backend.website.echoState = options_.websiteEchoesState;
    // Called from the backend's threads while the test's thread reads the list, hence the lock.
    // The lambda keeps a pointer to this driver, so backend_ must be gone before reports_ and its
    // mutex are.
    backend.report = [this](const std::string& line) {
        std::lock_guard lock(reportsMutex_);
        reports_.push_back(line);
    };
    backend_ = std::make_unique<LocalBackend>(backend);
    relay_ = std::make_unique<StorageRelay>(backend_->storage().endpoint());
    // From here on the API names the relay as the place to store to, so uploads pass through it
    // and can be held, dropped and counted. The driver's own look-ups go to backend_->storage()
    // directly and are not affected by a hold.
    backend_->api().setStorageEndpoint(relay_->endpoint());
    const auto endpoints = backend_->endpoints();
    apiEndpoint_ = endpoints["api_endpoint"].get<std::string>();
    websiteEndpoint_ = endpoints["website_endpoint"].get<std::string>();
    prepareRunFolder();
}

AppDriver::~AppDriver() {
    // A failed test leaves the screen as it was and what the program, the browser and the backend said.
    if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        test && test->result()->Failed() && x_) {
        // The evidence has to be gathered while the display and the backend still run. Nothing may
        // escape a destructor, so a failure, such as a display that was killed, ends the
        // collection with a line on stderr.
        try {
            screenshot("at-the-failure");
            for (int launch = 1; launch <= launches_; ++launch) {
                const fs::path log = runFolder() / ("app-" + std::to_string(launch) + ".log");
                if (fs::exists(log)) {
                    fs::copy_file(
                        log,
                        artefact("app-output-of-launch-" + std::to_string(launch)).replace_extension(".log"));
                }
            }
            // Every window on the screen, mapped or not, with its size and place.
            const std::string tree = artefact("windows").replace_extension(".txt").string();
            // The display and the file are handed over as $1 and $2 instead of being pasted into
            // the command, so no character in a path can be read as shell syntax. The word before
            // them becomes $0.
            Subprocess::run("/bin/sh", {"-c", "exec xwininfo -display \"$1\" -root -tree > \"$2\" 2>&1",
                                        "xwininfo", display(), tree});
            std::ofstream(artefact("browser").replace_extension(".log")) << browserLog();
            std::ofstream reports(artefact("backend").replace_extension(".log"));
            for (const auto& line : backendReports()) {
                reports << line << "\n";
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "AppDriver: could not keep the failure's evidence: %s\n", e.what());
        }
    }
    // The program goes first, while the servers it talks to still exist, and is waited for so that
    // nothing of it is left running. After it the relay goes before the storage server it forwards
    // to.
    if (app_) {
        app_->signal(SIGKILL);
        app_->waitForExit(10s);
    }
    app_.reset();
    // The deep-link launches the browser started may still be around: they belong to the program's group
    // only while it runs, so stop whatever still holds the run folder's program.
    relay_.reset();
    backend_.reset();
    pulse_.reset();
    x_.reset();
    keyring_.reset();
    if (refusingSocket_ >= 0) {
        ::close(refusingSocket_);
    }
}

// Gives the program a folder of its own to run from, so that its configuration can be rewritten
// without touching the build. Needs the backend, the relay and both endpoint members to be set
// already.
void AppDriver::prepareRunFolder() {
    const fs::path built = AppProcess::builtProgram();
    const fs::path run = runFolder();
    fs::copy_file(options_.program.empty() ? built : options_.program, run / "quorvia",
                  fs::copy_options::overwrite_existing);
    // What the build placed beside the program (sounds, icons), else the checkout's own bundle folder.
    fs::path bundle = built.parent_path() / "bundle";
    if (!fs::is_directory(bundle)) {
        bundle = sourceDirectory() / "bundle";
    }
    fs::copy(bundle, run / "bundle", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (!fs::exists(run / "bundle" / "icons") && fs::is_directory(sourceDirectory() / "bundle" / "icons")) {
        fs::copy(sourceDirectory() / "bundle" / "icons", run / "bundle" / "icons",
                 fs::copy_options::recursive);
    }
    fs::remove(run / "bundle" / "Info.json.in");

    // Starts from the Info.json of the build and replaces only the endpoints, so the other
    // settings are those the program was built with. The storage endpoint is the relay's, in line
    // with what the API was told. The bundle identifier is picked up here because it names the
    // preferences file below.
    auto info = nlohmann::json::parse(readFile(built.parent_path() / "bundle" / "Info.json"));
    const auto endpoints = backend_->endpoints();
    info["api_endpoint"] = apiEndpoint_;
    info["website_endpoint"] = websiteEndpoint_;
    info["storage_endpoint"] = relay_->endpoint();
    bundleIdentifier_ = info["CFBundleIdentifier"].get<std::string>();
    std::ofstream(run / "bundle" / "Info.json") << info.dump(4);
    std::ofstream(run / "endpoints.json") << endpoints.dump();

    // The program for its scheme (the website's sign-in link comes back to it), the stand-in browser for web
    // pages, as a person's desktop has them.
    const std::vector<std::string> environment = {
        "HOME=" + home().string(), "XDG_DATA_HOME=" + (home() / ".local/share").string(),
        "XDG_CONFIG_HOME=" + configFolder().string(), "PATH=/usr/bin:/bin"};
    const fs::path tools = sourceDirectory() / "tools";
    // Both entries are registered under the private HOME and XDG folders given above, so the
    // desktop of whoever runs the test keeps its own browser and scheme handlers.
    for (const auto& [entry, program] :
         {std::pair{sourceDirectory() / "bundle" / "quorvia.desktop", run / "quorvia"},
          std::pair{tools / "stand-in-browser.desktop", tools / "stand-in-browser"}}) {
        if (runWithEnvironment(environment, {(tools / "register-desktop-entry").string(), entry.string(),
                                             program.string()}) != 0) {
            throw std::runtime_error("AppDriver: cannot register " + entry.string());
        }
    }
    // Preferences the program would have saved in an earlier run. With no option set the object
    // stays empty and no file is written, so the program finds none, as on a first start.
    nlohmann::json preferences = nlohmann::json::object();
    if (options_.permissionScreenSeen) {
        preferences["permissionScreenWasShownToUser"] = true;
    }
    if (!options_.preferredCamera.empty()) {
        preferences["preferredCameraID"] = options_.preferredCamera;
    }
    if (!preferences.empty()) {
        fs::create_directories(configFolder() / "Quorvia");
        std::ofstream(configFolder() / "Quorvia" / (bundleIdentifier_ + ".json")) << preferences.dump();
    }
}

// Built anew at each launch from the servers' present addresses, so a launch after
// restartDisplay() gets the new display while a program already running keeps the old one.
std::vector<std::string> AppDriver::appEnvironment() const {
    std::vector<std::string> environment = {
        "HOME=" + home().string(),
        "XDG_CONFIG_HOME=" + configFolder().string(),
        "XDG_DATA_HOME=" + (home() / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home() / ".cache").string(),
        "XDG_STATE_HOME=" + (home() / ".local/state").string(),
        "XDG_RUNTIME_DIR=" + (*root_ / "runtime").string(),
        "DISPLAY=" + x_->display(),
        "PULSE_SERVER=" + pulse_->server(),
        "DBUS_SESSION_BUS_ADDRESS=" + keyring_->address(),
        // No system bus: nothing of the machine's own sessions is reached.
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (*root_ / "no-system-bus").string(),
        "QT_QPA_PLATFORM=xcb",
        "LANG=C.UTF-8",
        "PATH=/usr/bin:/bin",
        "QV_STAND_IN_BROWSER_LOG=" + (runFolder() / "browser.log").string(),
    };
    return environment;
}

// ---- the program ----

void AppDriver::launch() {
    if (app_ && app_->running()) {
        throw std::logic_error("AppDriver: the program is already running");
    }
    // Numbers the log of each launch, so a second launch does not overwrite the first one's
    // output; the destructor walks the same numbers from 1 up to find them all.
    ++launches_;
    app_ = std::make_unique<AppProcess>(
        AppProcess::Options{runFolder() / "quorvia",
                            {},
                            appEnvironment(),
                            runFolder() / ("app-" + std::to_string(launches_) + ".log"),
                            runFolder()});
}

// Starts the program a second time beside the running one and succeeds only if that second process
// ends by itself with status 0 within 60 s. app_ is left alone, so windows() and the other queries
// still follow the first process.
bool AppDriver::reopen() {
    AppProcess launcher(
        {runFolder() / "quorvia", {}, appEnvironment(), runFolder() / "reopen.log", runFolder()});
    const auto status = launcher.waitForExit(60s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Works as reopen() does, with the link as the only argument, which is how a desktop hands a link
// to the program registered for its scheme.
bool AppDriver::openLink(const std::string& url) {
    AppProcess launcher(
        {runFolder() / "quorvia", {url}, appEnvironment(), runFolder() / "open-link.log", runFolder()});
    const auto status = launcher.waitForExit(60s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool AppDriver::running() {
    return app_ && app_->running();
}

AppProcess& AppDriver::app() {
    if (!app_) {
        throw std::logic_error("AppDriver: the program was never launched");
    }
    return *app_;
}

std::string AppDriver::appOutput() const {
    return app_ ? app_->output() : std::string();
}

// Ends early when the program exits, since nothing more can be written then; waitFor() still looks
// at the output once more after that.
bool AppDriver::waitForAppOutput(const std::string& text, std::chrono::milliseconds limit) {
    return waitFor([&] { return appOutput().find(text) != std::string::npos; }, limit);
}

// Waits for the process to be gone, so a test can launch again directly afterwards. launch()
// refuses while the old process still runs.
void AppDriver::kill9() {
    app().signal(SIGKILL);
    app().waitForExit(30s);
}

// Asks the program to end with SIGTERM and returns the raw wait status, to be read with WIFEXITED
// and its relatives. Empty means it was still running when the limit passed.
std::optional<int> AppDriver::quit(std::chrono::milliseconds limit) {
    app().signal(SIGTERM);
    return app().waitForExit(limit);
}

std::optional<int> AppDriver::waitForExit(std::chrono::milliseconds limit) {
    return app().waitForExit(limit);
}

// Polls every 100 ms for something the program is to bring about, and gives up as soon as a
// launched program has exited. For things that go on without the program, the methods below use
// waitUntil() instead.
bool AppDriver::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        // The condition is tried once more before giving up: the program may have met it between
        // the last look and its exit, or during the final moments before the deadline.
        if (std::chrono::steady_clock::now() >= deadline || (app_ && !app_->running())) {
            return condition();
        }
        std::this_thread::sleep_for(100ms);
    }
}

// Signs in through the browser in three stages: wait for the sign-in window, click until a page
// opens, then wait for the backend's report and for the main window. All of them draw on the one
// deadline. The button is given in coordinates of the window.
bool AppDriver::signIn(std::pair<int, int> button, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Cast to milliseconds because std::min and std::max below need both arguments to be of the
    // same type. It turns negative once the deadline has passed, which is why the last waits are
    // given at least 1 ms.
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                     std::chrono::steady_clock::now());
    };
    // The sign-in window and the one that follows it share the title "Widget", so the size of 512
    // by 512 is what tells them apart.
    const auto signInWindow = [this]() -> std::optional<AppWindow> {
        auto w = window("Widget");
        return w && w->width == 512 && w->height == 512 ? w : std::nullopt;
    };
    const auto pagesOpened = [this] {
        const std::string log = browserLog();
        std::size_t count = 0;
        for (auto at = log.find("opening "); at != std::string::npos; at = log.find("opening ", at + 1)) {
            ++count;
        }
        return count;
    };
    if (!waitForWindow("Widget", left(),
                       [](const AppWindow& w) { return w.width == 512 && w.height == 512; })) {
        return false;
    }
    const auto signedIn = [this] {
        const auto reports = backendReports();
        return std::any_of(reports.begin(), reports.end(),
                           [](const std::string& line) { return line.starts_with("signed in: "); });
    };
    for (;;) {
        // Counted before the click, so that a page opening at once is still seen as new: with 1
        // page before, the click is answered when the count reaches 2. A sign-in already reported
        // counts as an answer too, as then no further page need open.
        const std::size_t before = pagesOpened();
        const auto answered = [&] {
            return pagesOpened() > before || signedIn();
        };
        if (const auto w = signInWindow()) {
            clickIn(*w, button.first, button.second);
            // A page opening is the click's answer; a slow browser start on a loaded machine can take long.
            if (waitFor(answered, std::min(left(), 60'000ms))) {
                break;
            }
        } else if (answered()) {
            break;
        } else {
            // The sign-in window missing for a moment (its content still being set up) is no answer and got
            // no click: the button is clicked once the window stands still again.
            waitForWindow("Widget", std::min(left(), 10'000ms),
                          [](const AppWindow& w) { return w.width == 512 && w.height == 512; });
        }
        if (left() <= 0ms) {
            return false;
        }
    }
    // The report alone is not enough, for the program still has to change its windows. Done means
    // that the 512 by 512 window has gone and another "Widget" stands in its place.
    return waitForBackendReport("signed in: ", std::max(left(), 1ms)).has_value() &&
           waitFor([&] { return !signInWindow() && window("Widget"); }, std::max(left(), 1ms));
}

// ---- the screen ----

const std::string& AppDriver::display() const {
    return x_->display();
}

// Lists the visible top-level windows of the launched process, recognised by _NET_WM_PID. Opens a
// connection for each call, so it follows a restarted display and throws when the display is dead.
// Windows of an earlier launch do not count, as their process id differs.
std::vector<AppWindow> AppDriver::windows() const {
    std::vector<AppWindow> found;
    if (!app_) {
        return found;
    }
    XConnection c(x_->display());
    const xcb_atom_t pidAtom = c.atom("_NET_WM_PID");
    const xcb_atom_t nameAtom = c.atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = c.atom("UTF8_STRING");
    const xcb_atom_t typeAtom = c.atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t dialogType = c.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    const auto pid = std::uint32_t(app_->pid());

    // Top-level windows are the root's children, or, once the window manager has framed them, its frames'.
    std::function<void(xcb_window_t, int)> visit = [&](xcb_window_t window, int depth) {
        // Windows can vanish between two requests, since other clients go on running. Each reply
        // may therefore be null, and then that window is passed over instead of failing the whole
        // query.
        auto* tree = xcb_query_tree_reply(c.xcb, xcb_query_tree(c.xcb, window), nullptr);
        if (!tree) {
            return;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int i = 0; i < count; ++i) {
            const xcb_window_t child = children[i];
            auto* attributes =
                xcb_get_window_attributes_reply(c.xcb, xcb_get_window_attributes(c.xcb, child), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            const bool overrideRedirect = attributes && attributes->override_redirect;
            std::free(attributes);
            // Skips the whole branch: nothing beneath a window that is not viewable can be
            // viewable itself.
            if (!viewable) {
                continue;
            }
            const std::string pidValue = c.property(child, pidAtom, XCB_ATOM_CARDINAL);
            // The property is one 32-bit number, so anything but 4 bytes means that the window
            // names no process. A match is recorded and not searched further, so the program's
            // inner windows do not appear. Other windows are entered down to the third level below
            // the root, enough to get past a window manager's frames.
            if (pidValue.size() == 4 && *reinterpret_cast<const std::uint32_t*>(pidValue.data()) == pid) {
                AppWindow w;
                w.id = child;
                w.overrideRedirect = overrideRedirect;
                w.title = c.property(child, nameAtom, utf8);
                if (w.title.empty()) {
                    w.title = c.property(child, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
                }
                const std::string types = c.property(child, typeAtom, XCB_ATOM_ATOM);
                // The property is a list of atoms, 4 bytes each, from the most to the least
                // preferred type. With 8 bytes there are two to compare, and one that matches
                // makes the window a dialog.
                for (std::size_t at = 0; at + 4 <= types.size(); at += 4) {
                    w.dialog =
                        w.dialog || *reinterpret_cast<const std::uint32_t*>(types.data() + at) == dialogType;
                }
                // The position comes from translating the window's origin to the root, because the
                // geometry's own x and y are relative to the parent, which may be a frame. Clicks
                // need screen coordinates.
                auto* geometry = xcb_get_geometry_reply(c.xcb, xcb_get_geometry(c.xcb, child), nullptr);
                auto* position = xcb_translate_coordinates_reply(
                    c.xcb, xcb_translate_coordinates(c.xcb, child, c.root, 0, 0), nullptr);
                if (geometry && position) {
                    w.x = position->dst_x;
                    w.y = position->dst_y;
                    w.width = geometry->width;
                    w.height = geometry->height;
                    found.push_back(w);
                }
                std::free(geometry);
                std::free(position);
            } else if (depth < 2) {
                visit(child, depth + 1);
            }
        }
        std::free(tree);
    };
    visit(c.root, 0);
    return found;
}

// Finds the program's windows that sit inside another process's, at any depth. Each match is
// reported with its screen position, and the title is left empty.
std::vector<AppWindow> AppDriver::windowsEmbeddedIn(pid_t host) const {
    std::vector<AppWindow> found;
    if (!app_) {
        return found;
    }
    XConnection c(x_->display());
    const xcb_atom_t pidAtom = c.atom("_NET_WM_PID");
    const auto pid = std::uint32_t(app_->pid());
    const auto hostPid = std::uint32_t(host);
    auto ownerOf = [&](xcb_window_t window) -> std::optional<std::uint32_t> {
        const std::string value = c.property(window, pidAtom, XCB_ATOM_CARDINAL);
        if (value.size() != 4) {
            return std::nullopt;
        }
        return *reinterpret_cast<const std::uint32_t*>(value.data());
    };
    // Viewable means mapped with every ancestor mapped: what the host shows.
    std::function<void(xcb_window_t, bool)> visit = [&](xcb_window_t window, bool insideHost) {
        auto* tree = xcb_query_tree_reply(c.xcb, xcb_query_tree(c.xcb, window), nullptr);
        if (!tree) {
            return;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int i = 0; i < count; ++i) {
            const xcb_window_t child = children[i];
            auto* attributes =
                xcb_get_window_attributes_reply(c.xcb, xcb_get_window_attributes(c.xcb, child), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable) {
                continue;
            }
            const auto owner = ownerOf(child);
            if (insideHost && owner == pid) {
                auto* geometry = xcb_get_geometry_reply(c.xcb, xcb_get_geometry(c.xcb, child), nullptr);
                auto* position = xcb_translate_coordinates_reply(
                    c.xcb, xcb_translate_coordinates(c.xcb, child, c.root, 0, 0), nullptr);
                if (geometry && position) {
                    found.push_back({child,
                                     {},
                                     position->dst_x,
                                     position->dst_y,
                                     geometry->width,
                                     geometry->height,
                                     false});
                }
                std::free(geometry);
                std::free(position);
            }
            // Once below a window of the host, a branch stays inside it, whoever owns the windows
            // in between. The search also goes on beneath a match, so nested windows of the
            // program are each listed.
            visit(child, insideHost || owner == hostPid);
        }
        std::free(tree);
    };
    visit(c.root, false);
    return found;
}

// Takes the first window whose title matches exactly. X lists siblings from the bottom of the
// stack upwards, so of several with the same title beside each other the lowest is returned.
std::optional<AppWindow> AppDriver::window(const std::string& title) const {
    for (const auto& w : windows()) {
        if (w.title == title) {
            return w;
        }
    }
    return std::nullopt;
}

// Returns a window only when two looks in a row, 250 ms apart, find the same one at the same place
// and size, so that a click worked out from the result does not land where the window used to be.
// It needs at least two rounds, so a limit of 0 always gives nothing.
std::optional<AppWindow> AppDriver::waitForWindow(const std::string& title, std::chrono::milliseconds limit,
                                                  const std::function<bool(const AppWindow&)>& accept) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<AppWindow> previous;
    for (;;) {
        auto found = window(title);
        // A window that is turned down counts as not seen, so the two equal looks have to start
        // over once it is acceptable.
        if (found && accept && !accept(*found)) {
            found.reset();
        }
        if (found && previous && found->id == previous->id && found->x == previous->x &&
            found->y == previous->y && found->width == previous->width && found->height == previous->height) {
            return found;
        }
        previous = found;
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(250ms);
    }
}

bool AppDriver::waitUntilWindowGone(const std::string& title, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] { return !window(title); });
}

// Asks the window manager for the focus as the EWMH convention has it, with a message to the root
// window, and waits until the X focus is on exactly this window. It returns false while the window
// manager does not act, for instance because it is paused.
bool AppDriver::activate(const AppWindow& window, std::chrono::milliseconds limit) const {
    XConnection c(x_->display());
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window.id;
    event.type = c.atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // from a pager or task bar: the window manager does not second-guess it
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c.xcb, 0, c.root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    c.sync();
    return waitUntil(limit, [&] {
        auto* focus = xcb_get_input_focus_reply(c.xcb, xcb_get_input_focus(c.xcb), nullptr);
        const bool focused = focus && focus->focus == window.id;
        std::free(focus);
        return focused;
    });
}

// Takes root coordinates; clickIn() converts from a window's. With a window at (100, 50), a click
// at (20, 30) in it arrives here as (120, 80).
void AppDriver::clickAt(int x, int y) const {
    XConnection c(x_->display());
    c.motion(x, y);
    humanPause();
    c.button(true);
    humanPause();
    c.button(false);
}

void AppDriver::movePointer(int x, int y) const {
    XConnection c(x_->display());
    c.motion(x, y);
    humanPause();
}

void AppDriver::clickIn(const AppWindow& window, int x, int y) const {
    clickAt(window.x + x, window.y + y);
}

// Looks the window up at the moment of the click, so no stale position is used. True means only
// that the click was sent, not that the program did something with it.
bool AppDriver::clickIn(const std::string& title, int x, int y) const {
    const auto found = window(title);
    if (!found) {
        return false;
    }
    clickIn(*found, x, y);
    return true;
}

// Holds the button from the first point to the last, in root coordinates. An empty list does
// nothing, and a single point amounts to a click.
void AppDriver::drag(const std::vector<std::pair<int, int>>& points) const {
    if (points.empty()) {
        return;
    }
    XConnection c(x_->display());
    c.motion(points.front().first, points.front().second);
    humanPause();
    c.button(true);
    for (std::size_t i = 1; i < points.size(); ++i) {
        // Each leg in small steps, as a hand moves.
        const auto [x0, y0] = points[i - 1];
        const auto [x1, y1] = points[i];
        for (int step = 1; step <= 8; ++step) {
            // Multiplying before dividing keeps the whole-number steps even: a leg from 0 to 100
            // passes 12, 25, 37, 50, 62, 75 and 87, and step 8 lands exactly on the end point.
            c.motion(x0 + (x1 - x0) * step / 8, y0 + (y1 - y0) * step / 8);
            std::this_thread::sleep_for(10ms);
        }
    }
    humanPause();
    c.button(false);
}

// Every name is resolved to a key code before the first key goes down, so an unknown name throws
// without leaving a modifier pressed on the display.
void AppDriver::pressKeys(const std::string& chord) const {
    XConnection c(x_->display());
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c.xcb);
    std::vector<xcb_keycode_t> codes;
    for (const auto& name : splitChord(chord)) {
        // The list belongs to the caller and ends with 0. A key may have several codes, and the
        // first one is used.
        xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, keysymOf(name));
        if (!found || *found == 0) {
            std::free(found);
            xcb_key_symbols_free(symbols);
            throw std::invalid_argument("no key code for '" + name + "' on " + x_->display());
        }
        codes.push_back(*found);
        std::free(found);
    }
    xcb_key_symbols_free(symbols);
    for (const auto code : codes) {
        xcb_test_fake_input(c.xcb, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        c.sync();
        humanPause();
    }
    // Released in reverse, as fingers leave a chord: "ctrl+shift+a" lets go of a, then shift, then
    // ctrl, so the modifiers are held for as long as the key is.
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
        xcb_test_fake_input(c.xcb, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        c.sync();
    }
}

namespace {

/// The screen's area from (x, y), or all of it when `width` is 0.
QImage grabScreen(const std::string& display, int x = 0, int y = 0, int width = 0, int height = 0) {
    XConnection c(display);
    if (width == 0) {
        width = c.screen->width_in_pixels;
        height = c.screen->height_in_pixels;
    }
    QImage image(width, height, QImage::Format_RGB32);
    // In bands: one reply for the whole screen can exceed what the server sends at once.
    constexpr int kBand = 64;
    for (int top = 0; top < height; top += kBand) {
        // The last band may be shorter: 1080 rows make 16 bands of 64 and one of 56. The bands are
        // read one after another, so a screen that changes meanwhile can show two moments in one
        // picture.
        const int rows = std::min(kBand, height - top);
        auto* reply = xcb_get_image_reply(c.xcb,
                                          xcb_get_image(c.xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, c.root,
                                                        std::int16_t(x), std::int16_t(y + top),
                                                        std::uint16_t(width), std::uint16_t(rows), ~0u),
                                          nullptr);
        if (!reply) {
            throw std::runtime_error("cannot read the screen of " + display);
        }
        const auto* data = xcb_get_image_data(reply);
        const int length = xcb_get_image_data_length(reply);
        // The server may pad its rows, so their length is worked out from the reply rather than
        // from the width. Copying the smaller of the two lengths stays within both the reply and
        // the image's row.
        const int stride = length / rows;
        for (int row = 0; row < rows; ++row) {
            std::memcpy(image.scanLine(top + row), data + row * stride,
                        std::size_t(std::min(stride, width * 4)));
        }
        std::free(reply);
    }
    return image;
}

} // namespace

// Names the next piece of evidence and makes its folder, but writes nothing. QV_ARTEFACTS_DIR wins
// over the build folder, and the temporary folder serves when neither is set. The name ends in
// .png, and callers that keep text replace the extension.
fs::path AppDriver::artefact(const std::string& step) {
    // QV_ARTEFACTS_DIR keeps apart the artefacts of copies of one test run side by side.
    const char* build = std::getenv("QV_BINARY_DIR");
    const char* chosen = std::getenv("QV_ARTEFACTS_DIR");
    const fs::path folder =
        (chosen ? fs::path(chosen)
                : fs::path(build ? build : fs::temp_directory_path().string()) / "artefacts") /
        options_.artefacts;
    fs::create_directories(folder);
    char number[16];
    // One counter runs through all kinds of evidence, so sorting by name gives the order of
    // events; the third call, for "display-picker", makes 03-display-picker.png.
    std::snprintf(number, sizeof number, "%02d", ++screenshots_);
    return folder / (std::string(number) + "-" + step + ".png");
}

QImage AppDriver::screenArea(int x, int y, int width, int height) const {
    return grabScreen(x_->display(), x, y, width, height);
}

fs::path AppDriver::screenshot(const std::string& step) {
    const fs::path file = artefact(step);
    if (!grabScreen(x_->display()).save(QString::fromStdString(file.string()), "PNG")) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

std::uint32_t AppDriver::pixel(int x, int y) const {
    XConnection c(x_->display());
    auto* reply = xcb_get_image_reply(
        c.xcb,
        xcb_get_image(c.xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, c.root, std::int16_t(x), std::int16_t(y), 1, 1, ~0u),
        nullptr);
    if (!reply) {
        throw std::runtime_error("cannot read the screen of " + x_->display());
    }
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_image_data(reply), 4);
    std::free(reply);
    // The fourth byte of a 24-bit pixel carries no colour and may hold anything, so it is cleared.
    // Pure red then compares equal to 0xff0000.
    return value & 0xFFFFFF;
}

// ---- the outside world ----

std::vector<std::string> AppDriver::backendReports() const {
    // Returns a copy made under the lock, so callers can go through it while the backend goes on
    // reporting.
    std::lock_guard lock(reportsMutex_);
    return reports_;
}

// Looks through all reports so far, not only new ones, and returns the oldest that fits. A line
// reported before the call therefore answers at once.
std::optional<std::string> AppDriver::waitForBackendReport(const std::string& prefix,
                                                           std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    waitUntil(limit, [&] {
        for (const auto& line : backendReports()) {
            if (line.starts_with(prefix)) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Builds the list from the backend's reports each time. For a line with id 7 and an address ending
// in /share/ab, the record is backend/recordings/ab/recording.json under the root folder: the
// share id names the folder, not the recording's id.
std::vector<CompletedRecording> AppDriver::completedRecordings() const {
    // "recording <id> completed: <website>/share/<share id> s3://<bucket>/<prefix> (<n> objects)"
    static const std::regex completed(
        R"(recording (\S+) completed: (\S+/share/(\S+)) s3://\S+ \(\d+ objects\))");
    std::vector<CompletedRecording> recordings;
    for (const auto& line : backendReports()) {
        std::smatch m;
        if (!std::regex_match(line, m, completed)) {
            continue;
        }
        CompletedRecording recording{m[1].str(),
                                     m[2].str(),
                                     m[3].str(),
                                     *root_ / "backend" / "recordings" / m[3].str() / "recording.json",
                                     {}};
        // Parsing without exceptions: a record that is not there yet or is half written gives no
        // object, and the recording is then listed with no keys instead of ending the test.
        const auto record = nlohmann::json::parse(readFile(recording.record), nullptr, false);
        if (record.is_object() && record.contains("objects")) {
            for (const auto& object : record["objects"]) {
                recording.objectKeys.push_back(object["key"].get<std::string>());
            }
        }
        recordings.push_back(std::move(recording));
    }
    return recordings;
}

std::vector<BackendRecording> AppDriver::backendRecordings() const {
    return backend_->api().recordings();
}

bool AppDriver::waitForCompletedRecordings(std::size_t count, std::chrono::milliseconds limit) {
    // The program may have quit by itself; the backend goes on regardless.
    return waitUntil(limit, [&] { return completedRecordings().size() >= count; });
}

// Hands the check to the check-recording script, with the accepted length as a range in seconds;
// 4.5 and 6 become "4.500:6.000". The script gets up to 300 s.
RecordingCheck AppDriver::checkRecording(const CompletedRecording& recording, double minimumLive,
                                         double maximumLive) const {
    SubprocessOptions options;
    options.timeout = 300s;
    char range[64];
    std::snprintf(range, sizeof range, "%.3f:%.3f", minimumLive, maximumLive);
    // Its verdict goes to stdout with the reasons (stderr is not kept by Subprocess).
    const auto result =
        Subprocess::run("/usr/bin/env",
                        {"python3", (sourceDirectory() / "tools" / "check-recording").string(),
                         recording.record.string(), recording.shareUrl, range},
                        options);
    return {result.status.success(), std::string(result.standardOutput.begin(), result.standardOutput.end())};
}

void AppDriver::paintDesktop(std::uint32_t colour) const {
    // As a wallpaper setter does: a pixmap of the colour as the root's background, named by _XROOTPMAP_ID
    // (where programs read the wallpaper from), kept after this connection closes.
    XConnection c(x_->display());
    const xcb_pixmap_t pixmap = xcb_generate_id(c.xcb);
    xcb_create_pixmap(c.xcb, c.screen->root_depth, pixmap, c.root, c.screen->width_in_pixels,
                      c.screen->height_in_pixels);
    const xcb_gcontext_t gc = xcb_generate_id(c.xcb);
    const std::uint32_t foreground = colour & 0xffffffu; // the root's visual is 24-bit TrueColor
    xcb_create_gc(c.xcb, gc, pixmap, XCB_GC_FOREGROUND, &foreground);
    const xcb_rectangle_t whole{0, 0, c.screen->width_in_pixels, c.screen->height_in_pixels};
    xcb_poly_fill_rectangle(c.xcb, pixmap, gc, 1, &whole);
    xcb_free_gc(c.xcb, gc);
    xcb_change_window_attributes(c.xcb, c.root, XCB_CW_BACK_PIXMAP, &pixmap);
    // A new background shows only where the root is painted again, so this follows the change of
    // attribute. A width and height of 0 reach to the far edges, which covers the whole screen.
    xcb_clear_area(c.xcb, 0, c.root, 0, 0, 0, 0);
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        xcb_change_property(c.xcb, XCB_PROP_MODE_REPLACE, c.root, c.atom(name), XCB_ATOM_PIXMAP, 32, 1,
                            &pixmap);
    }
    // By default the server frees a client's resources when its connection closes, and the pixmap
    // would go with them, leaving the properties above naming nothing. Permanent retention has to
    // be set before c closes at the end of this method.
    xcb_set_close_down_mode(c.xcb, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    c.sync();
}

// Joins a track's stored parts into one file and has ffmpeg cut the picture at the given second.
// Returns nothing when the track has no parts at all, which a test may expect; a bad record, a
// lost object or a failed cut throws.
std::optional<fs::path> AppDriver::trackFrame(const CompletedRecording& recording, const std::string& track,
                                              double seconds, const std::string& step) {
    // The parts in order, the first holding the initialisation: together one fragmented MP4.
    const std::regex part(track + R"(-([0-9]+)\.(mp4|m4s|m4a))");
    // Storage under the recording's prefix is what a viewer gets (the record's own list may still be
    // growing when it is first read).
    const auto record = nlohmann::json::parse(readFile(recording.record), nullptr, false);
    if (!record.is_object() || !record.contains("key_prefix") || !record["key_prefix"].is_string()) {
        throw std::runtime_error("no key prefix in " + recording.record.string());
    }
    const std::string prefix = record["key_prefix"].get<std::string>();
    // Keyed by number, not by name, because the parts must be joined in numerical order: as text,
    // part 10 would come before part 2.
    std::map<int, std::string> parts;
    const auto keys = backend_->storage().listObjects(backend_->storage().bucket(), prefix);
    for (const auto& key : keys) {
        // With the prefix "r/ab/", the key "r/ab/screen-12.m4s" leaves "screen-12.m4s", which is
        // part 12 of the track "screen". The pattern has to match the whole remainder, so keys in
        // deeper folders are left out.
        const std::string name = key.substr(std::min(prefix.size(), key.size()));
        std::smatch m;
        if (std::regex_match(name, m, part)) {
            parts.emplace(std::stoi(m[1].str()), key);
        }
    }
    if (parts.empty()) {
        std::string listed;
        for (const auto& key : keys) {
            listed += " " + key;
        }
        std::fprintf(stderr, "no %s parts under %s among:%s\n", track.c_str(), prefix.c_str(),
                     listed.c_str());
        return std::nullopt;
    }
    const fs::path whole = *root_ / (recording.id + "-" + track + ".mp4");
    {
        // The inner scope closes the file, and so flushes it, before ffmpeg opens it.
        std::ofstream out(whole, std::ios::binary | std::ios::trunc);
        for (const auto& [number, key] : parts) {
            const auto object = backend_->storage().getObject(backend_->storage().bucket(), key);
            if (!object) {
                throw std::runtime_error("storage lost " + key);
            }
            out << object->body;
        }
    }
    const fs::path file = artefact(step);
    SubprocessOptions options;
    options.timeout = 120s;
    // Seeks by decoding from the start (after -i): exact on parts joined end to end. Its complaints go to
    // stdout (the only stream kept), for the reason when it fails.
    const auto result =
        Subprocess::run("/bin/sh",
                        {"-c", "exec ffmpeg -v error -y -i \"$1\" -ss \"$2\" -frames:v 1 \"$3\" 2>&1",
                         "ffmpeg", whole.string(), std::to_string(seconds), file.string()},
                        options);
    // The exit status alone does not settle it: ffmpeg can succeed without writing a picture when
    // the time lies past the end, so the file itself is looked for as well.
    if (!result.status.success() || !fs::exists(file)) {
        throw std::runtime_error("ffmpeg found no frame " + std::to_string(seconds) + " s into " +
                                 whole.string() + ": " +
                                 std::string(result.standardOutput.begin(), result.standardOutput.end()));
    }
    return file;
}

std::string AppDriver::browserLog() const {
    return readFile(runFolder() / "browser.log");
}

bool AppDriver::waitForBrowserLog(const std::string& text, std::chrono::milliseconds limit) {
    return waitUntil(limit, [&] { return browserLog().find(text) != std::string::npos; });
}

// From this call until releaseStorageDroppingHeld(), requests to storage wait at the relay.
// heldUploads() tells when one has got there, which makes it possible to act while an upload is
// under way.
void AppDriver::holdStorage() {
    relay_->hold();
}

std::size_t AppDriver::heldUploads() const {
    return relay_->held();
}

// Cuts off what was held and lets later requests through, so a retry by the uploader succeeds.
// heldUploads() is 0 again afterwards.
void AppDriver::releaseStorageDroppingHeld() {
    relay_->releaseDroppingHeld();
}

std::size_t AppDriver::storedUploads() const {
    return relay_->stored();
}

// Asks the storage server itself, past the relay, for the keys under every prefix, so it also
// works while storage is held.
std::vector<std::string> AppDriver::storedKeys() const {
    return backend_->storage().listObjects(backend_->storage().bucket());
}

std::optional<std::size_t> AppDriver::storedSize(const std::string& key) const {
    const auto object = backend_->storage().headObject(backend_->storage().bucket(), key);
    return object ? std::optional<std::size_t>(object->size) : std::nullopt;
}

const std::string& AppDriver::soundServer() const {
    return pulse_->server();
}

// Rewrites the API endpoint in the run folder's Info.json and nothing else: the backend goes on
// running, and the website and storage endpoints stay as they were.
void AppDriver::setBackendReachable(bool reachable) {
    std::string endpoint = apiEndpoint_;
    if (!reachable) {
        // A port bound but never listened on: every connection to it is refused, and no one else takes it.
        if (refusingSocket_ < 0) {
            refusingSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (refusingSocket_ < 0 ||
                ::bind(refusingSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                throw std::runtime_error("AppDriver: no port to refuse connections on");
            }
        }
        // The address was bound with port 0, so the kernel chose a free port, and this asks which
        // one. The socket stays open until the driver is destroyed, so later calls give the same
        // port.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(refusingSocket_, reinterpret_cast<sockaddr*>(&bound), &length);
        endpoint = "http://127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    }
    const fs::path file = runFolder() / "bundle" / "Info.json";
    auto info = nlohmann::json::parse(readFile(file));
    info["api_endpoint"] = endpoint;
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // the method returns.
    std::ofstream(file) << info.dump(4);
}

// From here until restartDisplay(), whatever opens a connection to the display, such as windows()
// or clickAt(), throws.
void AppDriver::killDisplay() {
    x_->kill();
}

// The new server is started before the old session is destroyed. The display's name may change,
// and a reference obtained from display() earlier is no longer valid. A program started before
// keeps the old DISPLAY and has to be launched again.
void AppDriver::restartDisplay() {
    x_ = std::make_unique<XvfbSession>(XvfbOptions{options_.screenWidth, options_.screenHeight, true});
}

const std::string& AppDriver::websiteEndpoint() const {
    return websiteEndpoint_;
}

const std::string& AppDriver::apiEndpoint() const {
    return apiEndpoint_;
}

fs::path AppDriver::home() const {
    return *root_ / "home";
}

fs::path AppDriver::runFolder() const {
    return *root_ / "run";
}

fs::path AppDriver::configFolder() const {
    return home() / ".config";
}

std::string AppDriver::bundleIdentifier() const {
    return bundleIdentifier_;
}

// Answers an alert with Return if one is open. The alert is given the focus first, because key
// events go to whichever window has it. True means that an alert was there and has closed; false
// covers both no alert and one that would not take the focus or go away.
bool AppDriver::continuePastWarning() {
    // The program's alerts carry the program's name. Its popups (override-redirect) may carry the name too,
    // and are no dialogs; an alert over the program's overlays is override-redirect too.
    const auto dialog = [this]() -> std::optional<AppWindow> {
        for (const auto& w : windows()) {
            if (w.title == "Quorvia" && w.dialog) {
                return w;
            }
        }
        return std::nullopt;
    };
    const auto warning = dialog();
    if (!warning || !activate(*warning)) {
        return false;
    }
    screenshot("preflight-warning");
    pressKeys("Return");
    return waitFor([&] { return !dialog(); }, 5s);
}

// Counts the memory checks logged so far. Old lines stay in the output, so callers note the number
// before a click and wait for it to grow.
std::size_t AppDriver::preflights() const {
    static const std::string kChecked = "[RecordingController] Memory check: ";
    const std::string output = appOutput();
    std::size_t count = 0;
    for (auto at = output.find(kChecked); at != std::string::npos; at = output.find(kChecked, at + 1)) {
        ++count;
    }
    return count;
}

// Waits for the picker and for a memory check later than preflightsBefore, which must have been
// counted before the click. Alerts are dismissed during the polling, since one may stand in the
// way. Up to 3 s more are spent on a late alert and 10 s on the picker coming to rest, so the call
// can outlast its limit by about 13 s.
std::optional<AppWindow> AppDriver::waitForPicker(const std::string& title, std::size_t preflightsBefore,
                                                  std::chrono::milliseconds limit) {
    if (!waitFor(
            [&] {
                continuePastWarning();
                return window(title).has_value() && preflights() > preflightsBefore;
            },
            limit)) {
        return std::nullopt;
    }
    // The warning follows the last check at once; when none comes the person goes on.
    waitFor([&] { return continuePastWarning(); }, 3s);
    return waitForWindow(title, 10s);
}

// Opens the display picker with the button and chooses the display under the point. The button is
// in coordinates of the "Widget" window and the point in those of the screen. When pressed is
// given, it ends up with the time of the last click tried, taken just before that click.
bool AppDriver::pickDisplay(std::pair<int, int> button, std::pair<int, int> point,
                            std::chrono::steady_clock::time_point* pressed) {
    static const std::string kPicker = "QuorviaSelectionView";
    // Taken once, before the first attempt, so a check started by any of the clicks satisfies
    // waitForPicker().
    const std::size_t checks = preflights();
    bool picker = false;
    // A click can be lost, so up to three are tried, each with 15 s for the picker to appear. Only
    // the picker's absence leads to another click; if the "Widget" window is not there, the method
    // gives up at once.
    for (int attempt = 0; attempt < 3 && !picker; ++attempt) {
        if (pressed) {
            *pressed = std::chrono::steady_clock::now();
        }
        if (!clickIn("Widget", button.first, button.second)) {
            return false;
        }
        // A late picker answers an earlier click: no further click then.
        picker = waitFor(
            [&] {
                continuePastWarning();
                return window(kPicker).has_value();
            },
            15s);
    }
    if (!picker || !waitForPicker(kPicker, checks)) {
        return false;
    }
    screenshot("display-picker");
    clickAt(point.first, point.second);
    return true;
}

} // namespace qv::test
