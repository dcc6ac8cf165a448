#include "platform/sqlite/DatabasePool.h"

#include <sqlite3.h>

#include <algorithm>

namespace qv::db {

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
