#pragma once

// The world of the recording tests: log capture, a ManualExecutor that is also the main executor, a
// ManualClock, user folders in a private temporary home, a real upload queue (in memory) and a project state
// whose take has been created (uuid and package folder).

#include "core/model/ProjectState.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/UserFolders.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::recording_test {

/// Collects the messages handed to the remote capture hook (delivered on the remote-log queue).
class RemoteCaptures {
public:
    RemoteCaptures();
    ~RemoteCaptures();
    /// Waits (up to 10 s) until `message` has arrived.
    bool waitFor(const std::string& message);
    /// Every message so far, after the remote-log queue has delivered what was posted before the call.
    std::vector<std::string> messages();
    /// Whether `message` is among messages().
    bool contains(const std::string& message);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    int markers_ = 0;
};

class RecordingWorld : public ::testing::Test {
protected:
    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    Clock::Scope clockScope{clock};
    TempDir home{"qv-recording"};
    std::optional<UserFolders::ScopedOverride> folders;
    std::shared_ptr<SQLiteService> queue;
    std::shared_ptr<ProjectState> project;

    void SetUp() override;
    void TearDown() override;

    /// Runs a task on the executor until it is done (waiting briefly for outside I/O); rethrows its failure.
    template <class T> T run(Task<T> task) {
        auto handle = spawn(executor, std::move(task));
        if (!pumpUntil([&] { return handle.isDone(); })) {
            throw std::runtime_error("task did not finish");
        }
        return handle.get();
    }
    /// Runs queued work until `done` holds (waiting briefly for outside I/O) or 20 s pass; returns done().
    bool pumpUntil(const std::function<bool()>& done);
    /// Runs queued work until nothing new arrives for a short while (outside I/O included).
    void settle();

    std::filesystem::path packageFolder() const;
    /// The queue's rows of one track of the take, in insertion order.
    std::vector<UploadPart> rows(const std::string& type);
    std::string uuid() const { return *project->uuid(); }
};

/// The bytes of a file.
std::string readFile(const std::filesystem::path& path);

} // namespace qv::recording_test
