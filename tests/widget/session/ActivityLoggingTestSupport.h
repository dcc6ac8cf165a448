#pragma once

// Shared by the activity logger tests: a recorded region of plain rectangles, the file's contents, and a way
// to make every write of this process to a regular file fail (a full disk, as the loggers see it).

#include "support/FileSizeLimit.h"
#include "support/XvfbSession.h"
#include "widget/session/ActivityLogFile.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace qv::session_test {

/// A display at `display` (global coordinates) recording `region` (global) at `scale` video pixels per point.
/// Counts the questions it is asked, so a test can wait until the loggers have seen an event.
class RectBounds final : public ActivityBounds {
public:
    RectBounds(Rect display, Rect region, double scale) : display_(display), region_(region), scale_(scale) {}

    bool contains(Point p) const override {
        note();
        return inside(display_, p) && inside(region_, p);
    }
    std::optional<Point> recordingPoint(Point p) const override {
        note();
        if (!inside(display_, p) || !inside(region_, p)) {
            return std::nullopt;
        }
        return Point{(p.x - region_.origin.x) * scale_, (p.y - region_.origin.y) * scale_};
    }
    /// Waits (up to 10 s) until at least `count` questions were asked.
    bool waitForQuestions(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return questions_ >= count; });
    }
    int questions() const {
        std::lock_guard lock(mutex_);
        return questions_;
    }

private:
    static bool inside(const Rect& r, Point p) {
        return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
               p.y < r.origin.y + r.size.height;
    }
    void note() const {
        std::lock_guard lock(mutex_);
        ++questions_;
        changed_.notify_all();
    }
    Rect display_;
    Rect region_;
    double scale_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int questions_ = 0;
};

inline std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> result;
    std::istringstream in(contents(file));
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

/// While alive, this process creates files with exactly the modes it asks for (no umask), so a file created
/// more open than it should be shows as such.
class NoUmask {
public:
    NoUmask() : previous_(::umask(0)) {}
    ~NoUmask() { ::umask(previous_); }
    NoUmask(const NoUmask&) = delete;
    NoUmask& operator=(const NoUmask&) = delete;

private:
    mode_t previous_;
};

inline std::filesystem::perms permissions(const std::filesystem::path& file) {
    return std::filesystem::status(file).permissions();
}

} // namespace qv::session_test
