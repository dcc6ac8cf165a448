#pragma once

#include "platform/base/Date.h"
#include "platform/sqlite/Connection.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qv {

/// One recording (take) of the upload queue: a row of table `uploads`.
///
/// Identity is the `uuid`: two values with the same uuid are equal whatever their other fields, and hash
/// alike. Row mapping: each field from and to the column of its own name; `uuid`, `createdAt` and
/// `projectJson` are required when read (NULL or an unconvertible value fails the fetch), `recordingId` and
/// `shareId` read NULL as absent. Dates use the database's text form (see db::Statement).
struct Upload {
    std::optional<std::string> recordingId; // the backend recording id, once the backend recording exists
    std::string uuid;                       // the recording's local identifier; primary key
    Date createdAt;                         // when the row was added
    std::string projectJson;                // the project description as JSON text
    std::optional<std::string> shareId;     // the backend share id

    const std::string& id() const noexcept { return uuid; }
    friend bool operator==(const Upload& a, const Upload& b) noexcept { return a.uuid == b.uuid; }

    /// Decodes the current row of a statement that selects the `uploads` columns by name.
    static Upload fromRow(const db::Statement& row);

    /// Inserts all five columns, without conflict clause: an existing uuid fails with the PRIMARY KEY error.
    void insert(db::Connection& connection) const;
    /// Rewrites every column of the row with this uuid; returns whether a row was changed.
    bool update(db::Connection& connection) const;
    /// Deletes the row with this uuid; returns whether a row was deleted.
    bool deleteRow(db::Connection& connection) const;
};

} // namespace qv

template <> struct std::hash<qv::Upload> {
    std::size_t operator()(const qv::Upload& upload) const noexcept {
        return std::hash<std::string>{}(upload.uuid);
    }
};
