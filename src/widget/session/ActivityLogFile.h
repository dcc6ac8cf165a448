#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/base/Geometry.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// The recorded region of a take as the activity loggers ask about it (the take's recording bounds answer).
/// Points are in the desktop's global coordinates.
class ActivityBounds {
public:
    virtual ~ActivityBounds() = default;
    /// Whether `global` lies on the recorded display and, for a window or area take, inside the recorded
    /// window or area.
    virtual bool contains(Point global) const = 0;
    /// `global` in video pixels from the recorded region's top-left corner; nothing off the recorded display
    /// or outside the recorded window or area.
    virtual std::optional<Point> recordingPoint(Point global) const = 0;
};

/// One activity CSV file of a take: lines are buffered and written in batches. A write that fails (a full
/// disk) is logged once and ends the file's writing; the take goes on without it.
class ActivityLogFile {
public:
    explicit ActivityLogFile(std::string category);
    ~ActivityLogFile();
    ActivityLogFile(const ActivityLogFile&) = delete;
    ActivityLogFile& operator=(const ActivityLogFile&) = delete;

    /// Removes a file at `path` (a failed removal is ignored) and creates it empty (0600); false when it
    /// cannot be created. Drops whatever was buffered.
    bool create(const std::filesystem::path& path);
    /// Queues one line (without its line feed).
    void append(std::string line);
    std::size_t bufferedLines() const { return buffer_.size(); }
    /// Writes the queued lines, each with a line feed. Without an open file the lines stay queued.
    void flush();
    /// Closes the file (what is queued stays queued).
    void close();
    void clearBuffer() { buffer_.clear(); }
    bool isOpen() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

private:
    QuorviaLogger logger_;
    std::string category_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool failed_ = false;
    std::vector<std::string> buffer_;
};

} // namespace qv
