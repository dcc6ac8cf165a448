#include "platform/desktop/URLOpener.h"

#include "support/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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

} // namespace
} // namespace qv
