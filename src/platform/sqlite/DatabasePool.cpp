#include "platform/sqlite/DatabasePool.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

namespace qv::db {

// Runs passive checkpoints of the log beside the writer, one at a time, on a connection of its own. It
// outlives the pool while a checkpoint is queued or running.
class DatabasePool::Checkpointer : public std::enable_shared_from_this<Checkpointer> {
public:
    Checkpointer(std::string path, std::chrono::milliseconds busyTimeout, Executor& executor)
        : path_(std::move(path)), busyTimeout_(busyTimeout), executor_(executor) {}

    // SQLite's hook after each commit on the writer, with the number of pages in the log.
    static int committed(void* context, sqlite3*, const char*, int frames) {
        auto* self = static_cast<Checkpointer*>(context);
        // Pages since the last copy: the log is not started over while a reader still uses it, and copying
        // again for every commit would cost a sync of both files each time.
        const int copied = self->copied_;
        if ((frames >= copied ? frames - copied : frames) < kCheckpointFrames) {
            return SQLITE_OK;
        }
        self->pending_ = true;
        if (!self->running_.exchange(true)) {
            self->executor_.post([self = self->shared_from_this()] { self->run(); });
        }
        return SQLITE_OK;
    }

private:
    void run() {
        do {
            pending_ = false;
            checkpoint();
            running_ = false;
            // A commit during that checkpoint found it running and left its pages for this one.
        } while (pending_ && !running_.exchange(true));
    }

    void checkpoint() {
        try {
            if (!connection_) {
                connection_ =
                    std::make_unique<Connection>(path_, Connection::OpenMode::readWrite, busyTimeout_);
                // A connection learns that the file is in write-ahead-log mode only when it first reads
                // it; until then a checkpoint on it does nothing.
                connection_->fetchValue<std::int64_t>("PRAGMA schema_version");
            }
            // A passive checkpoint copies what no reader still needs and never waits for the writer or a
            // reader; what it leaves is copied by the next one.
            int logged = 0;
            int copied = 0;
            if (sqlite3_wal_checkpoint_v2(connection_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged,
                                          &copied) == SQLITE_OK) {
                copied_ = std::max(copied, 0);
            }
        } catch (...) {
            // The file cannot be opened now: the next commit past the mark tries again.
        }
    }

    std::string path_;
    std::chrono::milliseconds busyTimeout_;
    Executor& executor_;
    std::unique_ptr<Connection> connection_;
    std::atomic<bool> running_{false};
    std::atomic<bool> pending_{false};
    std::atomic<int> copied_{0}; // frames of the log copied into the file by the last checkpoint
};

DatabasePool::DatabasePool(const std::filesystem::path& path, Configuration configuration)
    : DatabaseWriter(configuration.label, configuration.blockingExecutor), path_(path),
      configuration_(std::move(configuration)) {
    configuration_.maximumReaderCount = std::max(1, configuration_.maximumReaderCount);
    writer_ = std::make_unique<Connection>(path_.string(), Connection::OpenMode::readWrite,
                                           configuration_.busyTimeout);
    auto mode = writer_->fetchValue<std::string>("PRAGMA journal_mode=WAL");
    if (!mode || *mode != "wal") {
        throw DatabaseError(SQLITE_ERROR,
                            "could not switch the database to write-ahead logging (journal mode " +
                                mode.value_or("unknown") + ")");
    }
    writer_->executeScript("PRAGMA synchronous = NORMAL");
    checkpointer_ =
        std::make_shared<Checkpointer>(path_.string(), configuration_.busyTimeout, blockingExecutor());
    sqlite3_wal_hook(writer_->handle(), &Checkpointer::committed, checkpointer_.get());
}

DatabasePool::~DatabasePool() {
    std::lock_guard lock(readersMutex_);
    idleReaders_.clear();
}

int DatabasePool::openReaderCount() const {
    std::lock_guard lock(readersMutex_);
    return openReaders_;
}

void DatabasePool::withWriter(const Body& body) {
    std::lock_guard lock(writerMutex_);
    body(*writer_);
}

void DatabasePool::withReader(const Body& body) {
    std::unique_ptr<Connection> reader;
    bool mustOpen = false;
    {
        std::unique_lock lock(readersMutex_);
        readerAvailable_.wait(lock, [this] {
            return !idleReaders_.empty() || openReaders_ < configuration_.maximumReaderCount;
        });
        if (!idleReaders_.empty()) {
            reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
        } else {
            ++openReaders_; // reserve the slot; the connection is opened outside the lock
            mustOpen = true;
        }
    }
    if (mustOpen) {
        try {
            reader = std::make_unique<Connection>(path_.string(), Connection::OpenMode::readOnly,
                                                  configuration_.busyTimeout);
        } catch (...) {
            {
                std::lock_guard lock(readersMutex_);
                --openReaders_;
            }
            readerAvailable_.notify_one();
            throw;
        }
    }
    struct GiveBack {
        DatabasePool* pool;
        std::unique_ptr<Connection>& reader;
        ~GiveBack() {
            {
                std::lock_guard lock(pool->readersMutex_);
                pool->idleReaders_.push_back(std::move(reader));
            }
            pool->readerAvailable_.notify_one();
        }
    } giveBack{this, reader};
    body(*reader);
}

} // namespace qv::db
