#pragma once

// The uploads window's test world: the upload engine's world (a real queue in a SQLite file on the manual
// clock and executor, and on request a signed-in user of the fake backend with s3rver behind it), plus the
// window's model over it and helpers that put recordings in every state into the queue.

#include "core/upload/UploadEngineTestSupport.h"
#include "uploads/UploadViewDataSource.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv::uploads_test {

class UploadsWorld : public upload_test::UploadEngineTest {
public:
    explicit UploadsWorld(bool withBackend = false,
                          upload_test::Storage storage = upload_test::Storage::s3rver)
        : UploadEngineTest(worldOptions(withBackend, storage)) {}

    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<UploadViewDataSource> model;

    /// A part row of `uuid` written directly, with its status, failures and backoff.
    std::string addPart(const std::string& uuid, const std::string& type, std::int64_t sequence,
                        UploadPartStatus status, std::optional<Date> backoffUntil = std::nullopt,
                        std::int64_t failedUploads = 0);
    /// The recording's uploads row, created now (so later recordings list first).
    void addRecording(const std::string& uuid, std::optional<std::string> shareId = std::nullopt);
    /// Runs a model operation to its end.
    void perform(Task<void> operation) { run(std::move(operation)); }

private:
    static upload_test::WorldOptions worldOptions(bool withBackend, upload_test::Storage storage);
};

} // namespace qv::uploads_test
