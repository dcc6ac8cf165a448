#include "platform/desktop/URLOpener.h"

#include "support/ProcessHelpers.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A stand-in for xdg-open that writes each of its arguments on a line of a FIFO; reading the FIFO waits for
// the handler to run.
class RecordingHandler {
public:
    RecordingHandler() {
        fifo_ = dir_ / "calls";
        script_ = dir_ / "handler";
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"arg:$a\"; done > '"
                               << fifo_.string() << "'\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    const std::filesystem::path& path() const { return script_; }

    // The arguments of the next run, one per line.
    std::string nextCall() {
        std::ifstream in(fifo_);
        std::string all, line;
        while (std::getline(in, line)) {
            all += line + "\n";
        }
        return all;
    }

private:
    TempDir dir_;
    std::filesystem::path fifo_;
    std::filesystem::path script_;
};

TEST(URLOpenerHandler, HandsTheURLAsOneArgumentWithoutAShell) {
    RecordingHandler handler;
    const URLOpener opener(handler.path());
    ASSERT_TRUE(opener.open("https://quorvia.example/share/a$(id);b"));
    EXPECT_EQ(handler.nextCall(), "arg:https://quorvia.example/share/a$(id);b\n");
    ASSERT_FALSE(opener.open("https://quorvia.example/`id`"));
    ASSERT_TRUE(opener.reveal("/home/user/My Videos/2026-01-01_120000.quorvia"));
    EXPECT_EQ(handler.nextCall(), "arg:file:///home/user/My%20Videos\n") << "the refused URL never ran";
}

// A desktop whose only application is a web browser registered for "http" and "https" (a desktop entry and
// the desktop's list of default applications, as xdg-mime writes them). The browser writes the desktop entry
// its launcher named, whether it holds the descriptor QV_TEST_HELD_FD names, and its arguments to a file, and
// its process id to another. Made before anything in the process reads the desktop's folders: they are read
// once. It also writes to its standard output and error, which are not the program's.
class RegisteredBrowser {
public:
    RegisteredBrowser() {
        const auto data = desktop_ / "data";
        const auto config = desktop_ / "config";
        std::filesystem::create_directories(data / "applications");
        std::filesystem::create_directories(config);
        calls_ = desktop_ / "calls";
        const auto browser = desktop_ / "browser";
        std::ofstream(browser) << "#!/bin/sh\necho browser-output; echo browser-output >&2\n"
                                  "printf 'entry:%s\\n' \"$GIO_LAUNCHED_DESKTOP_FILE\" > '"
                               << calls_.string()
                               << ".new'\nif [ -e /proc/$$/fd/\"$QV_TEST_HELD_FD\" ]; then echo held:yes; "
                                  "else echo held:no; fi >> '"
                               << calls_.string()
                               << ".new'\nfor a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done >> '"
                               << calls_.string() << ".new'\necho $$ > '" << calls_.string() << ".pid'\nmv '"
                               << calls_.string() << ".new' '" << calls_.string() << "'\n";
        std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
        entry_ = data / "applications" / "qv-test-browser.desktop";
        std::ofstream(entry_) << "[Desktop Entry]\nType=Application\nName=Test browser\nExec="
                              << browser.string()
                              << " %u\nTerminal=false\nNoDisplay=true\n"
                                 "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                                   "x-scheme-handler/http=qv-test-browser.desktop\n"
                                                   "x-scheme-handler/https=qv-test-browser.desktop\n";
        // Nothing of the machine's own applications is found.
        const auto none = desktop_ / "none";
        std::filesystem::create_directories(none);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_DATA_DIRS", none.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", none.c_str(), 1);
    }

    const std::filesystem::path& entry() const { return entry_; }
    /// Where the desktop's own applications are: the process reads it once, so nothing may have read it
    /// before.
    std::filesystem::path dataFolder() const { return desktop_ / "data"; }

    // The process id of the browser that ran.
    std::string pid() const {
        std::ifstream in(calls_.string() + ".pid");
        std::string id;
        in >> id;
        return id;
    }

    // What the browser wrote when it ran; empty when it did not run within a while.
    std::string call() const {
        test::waitUntil(std::chrono::seconds(30), [&] { return std::filesystem::exists(calls_); });
        std::ifstream in(calls_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    TempDir desktop_;
    std::filesystem::path entry_;
    std::filesystem::path calls_;
};

TEST(URLOpenerDesktop, AWebPageStartsTheBrowserRegisteredForItsSchemeFromItsDesktopEntry) {
    RegisteredBrowser browser;
    ASSERT_EQ(g_get_user_data_dir(), browser.dataFolder().string())
        << "something in this process read the desktop's folders before the test made its own";
    // A descriptor of this process that is not closed on exec, far above the ones a shell uses itself.
    const int held = ::fcntl(STDIN_FILENO, F_DUPFD, 200);
    ASSERT_GE(held, 200);
    setenv("QV_TEST_HELD_FD", std::to_string(held).c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool opened =
        URLOpener::shared().open("https://quorvia.example/new-upload/abc?status=up&duration_ms=16000");
    const std::string call = browser.call();
    const std::string output =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ::close(held);
    unsetenv("QV_TEST_HELD_FD");
    ASSERT_TRUE(opened);
    EXPECT_EQ(call,
              "entry:" + browser.entry().string() +
                  "\nheld:no\narg:https://quorvia.example/new-upload/abc?status=up&duration_ms=16000\n");
    EXPECT_EQ(output.find("browser-output"), std::string::npos) << output;
    // Once it ended, its process is gone: nothing is left as a zombie of this one.
    const std::string pid = browser.pid();
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(
        test::waitUntil(std::chrono::seconds(10), [&] { return !std::filesystem::exists("/proc/" + pid); }))
        << "the browser's process " << pid << " was not reaped";
}

} // namespace
} // namespace qv
