/*
 * Maps rows of `upload_parts` to values and back. A decoder resolves the column positions on its
 * first row and reuses them for the rows that follow, while the variant with a share id looks its
 * columns up by name on each row. Writing binds the fields as statement parameters. Update and
 * delete address the row by id, so a part without one has to be fetched before it can be changed.
 */
#include "core/queue/UploadPart.h"

#include <memory>

namespace qv {

// The positions fit only results with the same column order. A decoder carried over to a
// differently ordered SELECT would read the wrong columns.
struct UploadPart::Decoder::Layout {
    int filepath, status, id, createdAt, lastUploadAttemptAt, failedUploads, uuid, backoffUntil, sequence,
        duration, type, isFinalised, startTime;

    explicit Layout(const db::Statement& row)
        : filepath(row.columnIndex("filepath")), status(row.columnIndex("status")), id(row.columnIndex("id")),
          createdAt(row.columnIndex("createdAt")),
          lastUploadAttemptAt(row.columnIndex("lastUploadAttemptAt")),
          failedUploads(row.columnIndex("failedUploads")), uuid(row.columnIndex("uuid")),
          backoffUntil(row.columnIndex("backoffUntil")), sequence(row.columnIndex("sequence")),
          duration(row.columnIndex("duration")), type(row.columnIndex("type")),
          isFinalised(row.columnIndex("isFinalised")), startTime(row.columnIndex("startTime")) {}
};

UploadPart UploadPart::Decoder::operator()(const db::Statement& row) {
    // Copies of the decoder made after this point share the same immutable layout; copies made
    // before it build their own.
    if (!layout_) {
        layout_ = std::make_shared<const Layout>(row);
    }
    const Layout& c = *layout_;
    UploadPart part;
    part.filepath = row.column<std::string>(c.filepath);
    part.status = row.column<std::int64_t>(c.status);
    part.id = row.column<std::optional<std::int64_t>>(c.id);
    part.createdAt = row.column<Date>(c.createdAt);
    part.lastUploadAttemptAt = row.column<std::optional<Date>>(c.lastUploadAttemptAt);
    part.failedUploads = row.column<std::int64_t>(c.failedUploads);
    part.uuid = row.column<std::string>(c.uuid);
    part.backoffUntil = row.column<std::optional<Date>>(c.backoffUntil);
    part.sequence = row.column<std::int64_t>(c.sequence);
    part.duration = row.column<std::optional<double>>(c.duration);
    part.type = row.column<std::string>(c.type);
    part.isFinalised = row.column<std::optional<bool>>(c.isFinalised);
    part.startTime = row.column<std::optional<double>>(c.startTime);
    return part;
}

void UploadPart::insert(db::Connection& connection) const {
    // Arguments bind by position, so their order must follow the column list. Here `id` precedes
    // `status`, the reverse of the struct and of the decoder.
    connection.execute(
        "INSERT INTO upload_parts (filepath, id, status, createdAt, lastUploadAttemptAt, failedUploads, "
        "uuid, backoffUntil, sequence, duration, type, isFinalised, startTime) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        filepath, id, status, createdAt, lastUploadAttemptAt, failedUploads, uuid, backoffUntil, sequence,
        duration, type, isFinalised, startTime);
}

bool UploadPart::update(db::Connection& connection) const {
    // Without this test `*id` would dereference an empty optional, which is undefined behaviour.
    if (!id) {
        return false;
    }
    // The id is bound last, for the WHERE clause, after the twelve assigned columns.
    return connection.execute(
               "UPDATE upload_parts SET filepath = ?, status = ?, createdAt = ?, "
               "lastUploadAttemptAt = ?, failedUploads = ?, uuid = ?, backoffUntil = ?, sequence = ?, "
               "duration = ?, type = ?, isFinalised = ?, startTime = ? WHERE id = ?",
               filepath, status, createdAt, lastUploadAttemptAt, failedUploads, uuid, backoffUntil, sequence,
               duration, type, isFinalised, startTime, *id) > 0;
}

bool UploadPart::deleteRow(db::Connection& connection) const {
    if (!id) {
        return false;
    }
    return connection.execute("DELETE FROM upload_parts WHERE id = ?", *id) > 0;
}

// `isFinalised` and `startTime` are not read, so the joined statement need not select them, but it
// must expose a column named `shareId`.
UploadPartWithShare UploadPartWithShare::fromRow(const db::Statement& row) {
    UploadPartWithShare part;
    part.filepath = row.column<std::string>("filepath");
    part.status = row.column<std::int64_t>("status");
    part.id = row.column<std::optional<std::int64_t>>("id");
    part.createdAt = row.column<Date>("createdAt");
    part.lastUploadAttemptAt = row.column<std::optional<Date>>("lastUploadAttemptAt");
    part.failedUploads = row.column<std::int64_t>("failedUploads");
    part.uuid = row.column<std::string>("uuid");
    part.backoffUntil = row.column<std::optional<Date>>("backoffUntil");
    part.shareId = row.column<std::optional<std::string>>("shareId");
    part.sequence = row.column<std::int64_t>("sequence");
    part.duration = row.column<std::optional<double>>("duration");
    part.type = row.column<std::string>("type");
    return part;
}

} // namespace qv
