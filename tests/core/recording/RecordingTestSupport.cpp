/*
 * Gives the recording tests their shared footing: a collector that gathers remote-log messages
 * from another thread, and a fixture that builds a queue and a project on a manual executor and
 * clock. Queued work advances only while the fixture drains the executor, so its waits go through
 * pumpUntil or settle, which mix draining with short real sleeps so that other threads can post
 * back.
 */
#include "RecordingTestSupport.h"

#include "core/foundation/QuorviaLogger.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::recording_test {

RemoteCaptures::RemoteCaptures() {
    QuorviaLogger::setRemoteLogCaptureHook([this](const std::string& message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        changed_.notify_all();
    });
}

RemoteCaptures::~RemoteCaptures() {
    // The hook captures `this`, so it has to be gone before the mutex and the vector are
    // destroyed.
    QuorviaLogger::setRemoteLogCaptureHook(nullptr);
}

bool RemoteCaptures::waitFor(const std::string& message) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
    });
}

std::vector<std::string> RemoteCaptures::messages() {
    // A marker posted now arrives after everything posted before it; each call posts its own, so a later call
    // never takes an earlier marker for its own.
    std::string marker;
    {
        std::lock_guard lock(mutex_);
        marker = "[RemoteCaptures] marker " + std::to_string(++markers_);
    }
    // Posted with the mutex free, because the hook takes the same mutex to store the marker.
    QuorviaLogger::remoteLogCapture(marker);
    waitFor(marker);
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& message : messages_) {
        if (message.rfind("[RemoteCaptures] marker ", 0) != 0) {
            result.push_back(message);
        }
    }
    return result;
}

bool RemoteCaptures::contains(const std::string& message) {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

void RecordingWorld::SetUp() {
    folders.emplace(makePrivateUserFolders(home.path()));
    SQLiteService::Options options;
    options.clock = &clock;
    options.backgroundExecutor = &executor;
    options.database.blockingExecutor = &executor;
    queue = SQLiteService::create(true, options);
    project = ProjectState::make(clock, executor);
    run(project->createProject());
}

void RecordingWorld::TearDown() {
    // Work in flight may still use the project and the queue, so it ends first; the last drain
    // runs whatever their release posted.
    settle();
    project.reset();
    queue.reset();
    executor.runUntilIdle();
}

bool RecordingWorld::pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (executor.runUntilIdle() > 0) {
            continue;
        }
        // Asked only when the executor has nothing left to run, so `done` sees a state with no
        // queued step pending.
        if (done()) {
            return true;
        }
        // Outside work (the blocking pool) may still post back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void RecordingWorld::settle() {
    int quiet = 0;
    // Fifty idle rounds in a row, 2 ms apart, make about 100 ms of quiet; one piece of work starts
    // the count again.
    while (quiet < 50) {
        if (executor.runUntilIdle() > 0) {
            quiet = 0;
        } else {
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

std::filesystem::path RecordingWorld::packageFolder() const {
    return home.path() / "Videos" / "Quorvia" / *project->packageName();
}

std::vector<UploadPart> RecordingWorld::rows(const std::string& type) {
    auto parts = run(queue->fetchTrackParts(uuid(), type));
    std::sort(parts.begin(), parts.end(),
              [](const UploadPart& a, const UploadPart& b) { return a.id < b.id; });
    return parts;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace qv::recording_test
