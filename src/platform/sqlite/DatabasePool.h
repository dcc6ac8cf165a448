#pragma once

#include "platform/sqlite/DatabaseWriter.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::db {

/// The connection pool of a database file: one writer connection and at most `maximumReaderCount` read-only
/// reader connections, in write-ahead-log mode.
///
/// - Opening creates the file when it is missing, switches it to "PRAGMA journal_mode=WAL" and sets "PRAGMA
///   synchronous = NORMAL" on the writer; a failure throws DatabaseError and leaves nothing open.
/// - Every connection gets the busy timeout: a statement that finds the database locked retries for that long
///   before failing with SQLITE_BUSY.
/// - Readers are opened read-only when first needed and kept; a read beyond the limit waits for a free
///   reader. Reads run alongside the writer, each on its own snapshot.
/// - The writer connection is opened once and never replaced, so connection-level settings made on it (such
///   as "PRAGMA auto_vacuum") stay in force for a later VACUUM.
/// - The write-ahead log is copied back into the file (a passive checkpoint) on a connection of its own, on
///   the blocking executor, once a commit leaves more than kCheckpointFrames pages in it; no commit waits for
///   that copy, as one would with SQLite's own automatic checkpoint.
class DatabasePool final : public DatabaseWriter {
public:
    struct Configuration {
        std::string label;
        std::chrono::milliseconds busyTimeout{5000};
        int maximumReaderCount = 2;
        /// Where the awaitable forms run their blocking work; null means ThreadPool::io().
        Executor* blockingExecutor = nullptr;
    };

    /// Pages in the write-ahead log after which a checkpoint starts (SQLite's automatic checkpoint default).
    static constexpr int kCheckpointFrames = 1000;

    DatabasePool(const std::filesystem::path& path, Configuration configuration);
    ~DatabasePool() override;

    const std::filesystem::path& path() const noexcept { return path_; }
    const Configuration& configuration() const noexcept { return configuration_; }
    /// Reader connections opened so far (never more than maximumReaderCount).
    int openReaderCount() const;

protected:
    void withReader(const Body& body) override;
    void withWriter(const Body& body) override;

private:
    class Checkpointer;

    std::filesystem::path path_;
    Configuration configuration_;

    std::shared_ptr<Checkpointer> checkpointer_;
    std::mutex writerMutex_;
    std::unique_ptr<Connection> writer_;

    mutable std::mutex readersMutex_;
    std::condition_variable readerAvailable_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;
    int openReaders_ = 0;
};

} // namespace qv::db
