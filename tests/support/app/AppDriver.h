#pragma once

// The whole program as a person meets it, for tests that drive the real `quorvia` process: a run folder like
// scripts/run's (a copy of the built program beside its bundle, whose Info.json names a local backend), a
// private home, a private X server with a window manager, a private sound server whose default microphone is
// a tone, a private keyring on a private message bus, and the local backend (API, website, storage) in this
// process on 127.0.0.1. Input reaches the program only through XTest, as a person's would.
//
// Uploads reach storage through a relay the test can hold (holdStorage) to keep parts pending, e.g. across a
// quit. Every step a test wants kept is a screenshot in ${build}/artefacts/<name>/NN-<step>.png.

#include "local-backend/FakeBackend.h"
#include "support/app/AppProcess.h"

#include <QImage>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {
class PrivateKeyring;
class PulseSession;
class TempDir;
class XvfbSession;
} // namespace qv

namespace qv::test {

class LocalBackend;
class StorageRelay;

/// A top-level window of the program as the X server shows it now.
struct AppWindow {
    std::uint32_t id = 0;
    std::string title;
    // Where its client area is on the screen.
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Override-redirect windows (popups, overlays) are placed by the program itself.
    bool overrideRedirect = false;
    // Its type is a dialog (_NET_WM_WINDOW_TYPE_DIALOG): the program's alerts.
    bool dialog = false;
};

/// A recording the backend has seen complete: every track's parts and final marker in storage.
struct CompletedRecording {
    std::string id;
    std::string shareUrl;
    std::string shareId;
    std::filesystem::path record; // the backend's recording.json
    std::vector<std::string> objectKeys;
};

/// What the uploaded tracks of a recording are, as tools/check-recording found them.
struct RecordingCheck {
    bool passed = false;
    std::string report; // its output: one line per track, and the reason when it failed
};

class AppDriver {
public:
    struct Options {
        /// The folder under ${build}/artefacts for this test's screenshots.
        std::string artefacts = "journey";
        /// Skips the permission screen at first launch, as a person who has been through it once.
        bool permissionScreenSeen = false;
        int screenWidth = 1920;
        int screenHeight = 1080;
        /// Whether the website's link back to the program carries the "state" of the sign-in page it was
        /// opened with (a website that drops it signs in all the same).
        bool websiteEchoesState = true;
        /// The microphone "qv_microphone" (a 440 Hz tone) hands over its sound in blocks of two seconds, as
        /// the sound server's sine source does; false: in the capture stream's small fragments, as a sound
        /// card's.
        bool microphoneInBlocks = true;
        /// The program to run instead of the one built beside the tests (another build of it, for a
        /// benchmark that compares two); its bundle is still the built one's.
        std::filesystem::path program{};
        /// The camera the program is set to prefer (its identifier); empty: the program's own choice.
        std::string preferredCamera{};
    };

    /// Sets up everything but the program; throws std::runtime_error when a part cannot start.
    explicit AppDriver(Options options);
    AppDriver();
    ~AppDriver();
    AppDriver(const AppDriver&) = delete;
    AppDriver& operator=(const AppDriver&) = delete;

    // ---- the program ----
    /// Starts the program from the run folder with the private home (again, after a quit or kill).
    void launch();
    bool running();
    /// Starts the program again while it runs, as a person does from the desktop's launcher: the new process
    /// hands a reopen to the running one (which shows its widget) and exits. False when it did not.
    bool reopen();
    /// Opens a link of the program's scheme while it runs, as the desktop does: a new launch with the link
    /// hands it to the running program and exits. False when it did not.
    bool openLink(const std::string& url);
    AppProcess& app();
    /// Everything the program (all its launches) has written so far.
    std::string appOutput() const;
    bool waitForAppOutput(const std::string& text,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
    /// kill -9: nothing of the program runs afterwards.
    void kill9();
    /// SIGTERM, the session's way of quitting; returns the wait status once it has ended within `limit`.
    std::optional<int> quit(std::chrono::milliseconds limit = std::chrono::seconds(60));
    /// Waits for the program to end by itself (after its own quit command).
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(60));

    // ---- the screen ----
    const std::string& display() const;
    /// The program's visible top-level windows (its process id on them), in stacking order.
    std::vector<AppWindow> windows() const;
    std::optional<AppWindow> window(const std::string& title) const;
    /// The program's viewable windows that a window of process `host` holds anywhere below it (the icon a
    /// tray host took in), in stacking order.
    std::vector<AppWindow> windowsEmbeddedIn(pid_t host) const;
    /// Waits until a visible window of the program has this title exactly (and, when given, passes `accept`)
    /// and has stood still: the same frame on two looks a moment apart, so a window still being placed or
    /// resized is not clicked.
    std::optional<AppWindow> waitForWindow(const std::string& title,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30),
                                           const std::function<bool(const AppWindow&)>& accept = {}) const;
    bool waitUntilWindowGone(const std::string& title,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    /// Asks the window manager to raise and focus the window, as a task bar would, and waits until it has
    /// the keyboard focus; false when it did not get it within `limit`.
    bool activate(const AppWindow& window, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    /// Moves the pointer to (x, y) of the screen and clicks the left button there.
    void clickAt(int x, int y) const;
    /// Moves the pointer to (x, y) of the screen, pressing nothing.
    void movePointer(int x, int y) const;
    /// A click at a point of the window's client area.
    void clickIn(const AppWindow& window, int x, int y) const;
    /// Looks the window up by title now and clicks at that point of it; false when there is no such window.
    bool clickIn(const std::string& title, int x, int y) const;
    /// Presses the left button at the first point, moves through the others and lets go at the last (screen
    /// coordinates).
    void drag(const std::vector<std::pair<int, int>>& points) const;
    /// A key chord such as "ctrl+shift+r", "Return", "Escape", "alt+F4": modifiers down in order, the key,
    /// all up in reverse.
    void pressKeys(const std::string& chord) const;
    /// The whole screen as ${build}/artefacts/<name>/NN-<step>.png (NN counts this driver's screenshots).
    std::filesystem::path screenshot(const std::string& step);
    /// The screen's area of `width` x `height` from (x, y) now.
    QImage screenArea(int x, int y, int width, int height) const;
    /// The colour (0xRRGGBB) of one pixel of the screen now.
    std::uint32_t pixel(int x, int y) const;
    /// Gives the desktop a wallpaper of one colour (0xRRGGBB), set as wallpaper setters do: the root window's
    /// background and its _XROOTPMAP_ID pixmap. Whatever no window covers shows it.
    void paintDesktop(std::uint32_t colour) const;

    /// The first launch's sign-in as a person makes it: the sign-in window's button (at `button` of its
    /// client area), then the website in the stand-in browser, whose link comes back to the program. The
    /// button is clicked again only when no web page opened for the last click (a click the program missed
    /// while still settling): a click while a link is on its way starts a new sign-in, and the first link is
    /// refused. True once the backend saw the sign-in and the program has left its sign-in window.
    bool signIn(std::pair<int, int> button, std::chrono::milliseconds limit = std::chrono::seconds(240));

    // ---- the outside world ----
    /// The lines the backend reported ("signed in: ...", "recording ... completed: ..."), in order.
    std::vector<std::string> backendReports() const;
    /// Waits until a reported line starts with `prefix`; returns it.
    std::optional<std::string>
    waitForBackendReport(const std::string& prefix,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::vector<CompletedRecording> completedRecordings() const;
    /// Every recording the backend has created, complete or not, with the description it was sent.
    std::vector<BackendRecording> backendRecordings() const;
    /// Waits until `count` recordings are complete.
    bool waitForCompletedRecordings(std::size_t count, std::chrono::milliseconds limit);
    /// Every track of the recording decodes in full, lasts between `minimumLive` and `maximumLive` seconds
    /// (the take's live time, within one segment either way), and its final marker counts its parts.
    RecordingCheck checkRecording(const CompletedRecording& recording, double minimumLive,
                                  double maximumLive) const;
    /// One frame of an uploaded track ("screen", "camera"), `seconds` from its start, decoded from the parts
    /// in storage into ${build}/artefacts/<name>/NN-<step>.png (numbered with the screenshots); nothing when
    /// the track has no parts or ffmpeg found no frame there.
    std::optional<std::filesystem::path> trackFrame(const CompletedRecording& recording,
                                                    const std::string& track, double seconds,
                                                    const std::string& step);
    /// What the stand-in browser did ("stand-in-browser: opening ..." lines).
    std::string browserLog() const;
    bool waitForBrowserLog(const std::string& text,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));
    /// Uploads to storage are held unanswered from now on.
    void holdStorage();
    /// How many uploads are held now.
    std::size_t heldUploads() const;
    /// Lets uploads through again; those held so far are dropped unanswered (their sender has gone).
    void releaseStorageDroppingHeld();
    /// The number of upload requests storage has answered with success.
    std::size_t storedUploads() const;
    /// Every key storage holds now.
    std::vector<std::string> storedKeys() const;
    /// The size of a stored object; nothing when storage does not hold it.
    std::optional<std::size_t> storedSize(const std::string& key) const;
    /// From the next launch on, the program finds nothing listening where its bundle says the backend's API
    /// is (false), or the backend again (true).
    void setBackendReachable(bool reachable);
    /// Kills the X server under the program (SIGKILL), as a crash of the display would.
    void killDisplay();
    /// A new X server with a window manager, for the launches from now on.
    void restartDisplay();

    /// The private sound server ("unix:<folder>/native"); its default microphone is "qv_microphone".
    const std::string& soundServer() const;
    const std::string& websiteEndpoint() const;
    const std::string& apiEndpoint() const;
    std::filesystem::path home() const;
    std::filesystem::path runFolder() const;
    /// The private home's XDG config folder (the program keeps its settings file there).
    std::filesystem::path configFolder() const;
    std::string bundleIdentifier() const;

    /// Polls `condition` every 100 ms; between polls checks that the program still runs (a crash ends the
    /// wait at once). For waits on real state: windows, logs, storage.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

    /// Goes on past the pre-flight warning a busy machine shows before a take, as the person at the screen
    /// would: the program's dialog window (its alerts carry the program's name, "Quorvia") is raised and
    /// focused, kept as the screenshot "preflight-warning", and its default button, "Continue Anyway", taken
    /// with Return. True when a warning was there and has gone; false at once when none shows.
    bool continuePastWarning();

    /// How many pre-flight checks the program has run since this launch: their memory check is the last one
    /// before a warning.
    std::size_t preflights() const;

    /// Waits for a picker (its window's title) and for the pre-flight checks that run beside it
    /// (`preflightsBefore`: preflights() before the take was asked for). A warning they raise stands over the
    /// picker and holds it until answered, so the person reads and answers it before picking.
    std::optional<AppWindow> waitForPicker(const std::string& title, std::size_t preflightsBefore,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60));

    /// A display take as a person starts it: the widget's record button (at `button` of the widget) until
    /// the display picker shows (a click the program misses while still settling gets none, so up to three
    /// clicks), the pre-flight warning answered, then a click on the display at `point` of the screen.
    /// `pressed`: when the button was last clicked. False when no picker came.
    bool pickDisplay(std::pair<int, int> button, std::pair<int, int> point,
                     std::chrono::steady_clock::time_point* pressed = nullptr);

private:
    void prepareRunFolder();
    std::filesystem::path artefact(const std::string& step);
    std::vector<std::string> appEnvironment() const;

    Options options_;
    std::unique_ptr<TempDir> root_;
    std::unique_ptr<PrivateKeyring> keyring_;
    std::unique_ptr<XvfbSession> x_;
    std::unique_ptr<PulseSession> pulse_;
    std::unique_ptr<LocalBackend> backend_;
    std::unique_ptr<StorageRelay> relay_;
    std::unique_ptr<AppProcess> app_;
    int launches_ = 0;
    int refusingSocket_ = -1;
    int screenshots_ = 0;
    std::string apiEndpoint_;
    std::string websiteEndpoint_;
    std::string bundleIdentifier_;
    mutable std::mutex reportsMutex_;
    std::vector<std::string> reports_;
};

} // namespace qv::test
