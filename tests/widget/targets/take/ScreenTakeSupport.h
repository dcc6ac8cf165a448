#pragma once

// A screen take as the recording controller runs one, for tests that look at what a take recorded: the
// screen controller streams a target into a fragment recorder in a private user folder, and the screen
// segments it wrote are read back in order.

#include "MediaReadBack.h"
#include "core/model/CaptureSpec.h"
#include "core/recording/FragmentRecorder.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/capture/ShareableTargets.h"
#include "support/ui/QtTestApp.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class CaptureInventory;
class CaptureWindowLayer;
class UserDefaults;

namespace screen_take {

/// The bundle identifier the capture leaves out as the program's own windows.
inline constexpr const char* kOwnBundleIdentifier = "build.tarsel.quorvia";

/// Runs `task` on the shared pool while the main loop turns; nothing when it has not ended within `timeout`.
template <class T>
std::optional<T> finish(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    TaskHandle<T> handle = spawn(ThreadPool::shared(), std::move(task));
    if (!runUntil([&] { return handle.isDone(); }, timeout)) {
        return std::nullopt;
    }
    return handle.get();
}
bool finish(Task<void> task, std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct Take {
    /// The X display the take captures.
    std::string display;
    std::shared_ptr<const CaptureInventory> inventory;
    /// Null: the program's own window layer.
    std::shared_ptr<CaptureWindowLayer> layer;
    Size renderSize;
    /// Applied to each frame before it is encoded (none: frames as captured).
    FragmentRecorder::VideoFrameTransform transform;
    /// How much screen time is recorded before the stop.
    double seconds = 1.5;
    /// The preferences the screen controller reads ("includeOwnWindowsInCapture"...); null: none set.
    std::shared_ptr<UserDefaults> defaults;
};

struct Recorded {
    /// Every screen segment, read back, in the order they were written.
    std::vector<ReadBack> segments;
    /// The size the controller reported for the take's screen.
    Size screenSize;
};

/// Records `target` as `take` says and reads back what it wrote; a step that fails is reported as a test
/// failure and leaves the segments written so far.
Recorded record(const CaptureTarget& target, const Take& take);

/// The 8-bit BT.709 video-range Y, Cb, Cr of `rgb`, as the recorder encodes it.
std::array<int, 3> videoYuv(std::uint32_t rgb);

} // namespace screen_take
} // namespace qv
