/*
 * Sets up the model over the queue, network and API of the base world, and writes recordings and
 * parts straight into the database. The base must be set up first and torn down last, because the
 * model uses its services.
 */
#include "uploads/UploadsWorld.h"

namespace qv::uploads_test {

// Static because its result is passed to the base constructor, before this object exists. Without
// a backend the requested storage is ignored.
upload_test::WorldOptions UploadsWorld::worldOptions(bool withBackend, upload_test::Storage storage) {
    upload_test::WorldOptions options;
    options.fileDatabase = true;
    options.backend = withBackend;
    options.storage = withBackend ? storage : upload_test::Storage::none;
    return options;
}

void UploadsWorld::SetUp() {
    UploadEngineTest::SetUp();
    model = UploadViewDataSource::create(&clock);
    model->setServices(queue, network, api);
}

void UploadsWorld::TearDown() {
    model.reset();
    UploadEngineTest::TearDown();
}

std::string UploadsWorld::addPart(const std::string& uuid, const std::string& type, std::int64_t sequence,
                                  UploadPartStatus status, std::optional<Date> backoffUntil,
                                  std::int64_t failedUploads) {
    UploadPart part;
    part.filepath = (home / uuid / (type + "-" + std::to_string(sequence) + ".m4s")).string();
    part.status = rawValue(status);
    part.createdAt = now();
    part.failedUploads = failedUploads;
    part.uuid = uuid;
    part.sequence = sequence;
    part.duration = 2.0;
    part.type = type;
    part.backoffUntil = backoffUntil;
    queue->db().dbPool().write([&](db::Connection& c) { part.insert(c); });
    return part.filepath;
}

void UploadsWorld::addRecording(const std::string& uuid, std::optional<std::string> shareId) {
    // Each recording is one second newer than the one before, so their order by date has no ties.
    advance(1.0);
    insertUpload(uuid, "{}", std::nullopt, std::move(shareId));
}

} // namespace qv::uploads_test
