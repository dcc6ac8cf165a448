/*
 * Maps upload records to and from rows of the uploads table. Reading goes by column name, but
 * writing binds by position, so a new field needs matching places in the column and argument
 * lists.
 */
#include "core/queue/Upload.h"

namespace qv {

Upload Upload::fromRow(const db::Statement& row) {
    Upload upload;
    upload.recordingId = row.column<std::optional<std::string>>("recordingId");
    upload.uuid = row.column<std::string>("uuid");
    upload.createdAt = row.column<Date>("createdAt");
    upload.projectJson = row.column<std::string>("projectJson");
    upload.shareId = row.column<std::optional<std::string>>("shareId");
    return upload;
}

// Here uuid is bound first; in update it comes last, for the WHERE clause.
void Upload::insert(db::Connection& connection) const {
    connection.execute(
        "INSERT INTO uploads (uuid, createdAt, recordingId, shareId, projectJson) VALUES (?, ?, ?, ?, ?)",
        uuid, createdAt, recordingId, shareId, projectJson);
}

// False means no row has this uuid; nothing is inserted instead.
bool Upload::update(db::Connection& connection) const {
    return connection.execute("UPDATE uploads SET createdAt = ?, recordingId = ?, shareId = ?, projectJson = "
                              "? WHERE uuid = ?",
                              createdAt, recordingId, shareId, projectJson, uuid) > 0;
}

bool Upload::deleteRow(db::Connection& connection) const {
    return connection.execute("DELETE FROM uploads WHERE uuid = ?", uuid) > 0;
}

} // namespace qv
