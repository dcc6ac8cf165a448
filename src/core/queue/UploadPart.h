#pragma once

#include "core/queue/UploadPartStatus.h"
#include "platform/base/Date.h"
#include "platform/sqlite/Connection.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

/// One file waiting for upload (media segment, final marker file, activity CSV file): a row of table
/// `upload_parts`.
///
/// Identity is the row id: two parts are equal when their ids are equal, so two parts that have not been read
/// from the database (no id) are equal to each other. Do not collect freshly built parts in sets or maps.
///
/// Row mapping: each field from and to the column of its own name. `filepath`, `status`, `createdAt`,
/// `failedUploads`, `uuid`, `sequence` and `type` are required when read; the others read NULL as absent.
/// An insert names all 13 columns and writes NULL for an absent id, so SQLite assigns the next AUTOINCREMENT
/// value; the inserted value keeps no id. An update rewrites every column of the row addressed by id.
struct UploadPart {
    std::string filepath;                    // path of the file; unique
    std::int64_t status = 0;                 // UploadPartStatus raw value
    std::optional<std::int64_t> id;          // row id; absent before the part is read from the database
    Date createdAt;                          // when the row was added
    std::optional<Date> lastUploadAttemptAt; // when the part was last set to uploading
    std::int64_t failedUploads = 0;          // failed attempts so far
    std::string uuid;                        // the recording's uploads.uuid
    std::optional<Date> backoffUntil;        // no new attempt before this time
    std::int64_t sequence = 0;               // segment number within its track
    std::optional<double> duration;          // segment length in seconds
    std::string type;                        // the track or file kind ("screen", "camera", "audio", ...)
    std::optional<bool> isFinalised;         // the finalised flag given when the part was added
    std::optional<double> startTime;         // segment start within its track, in seconds

    friend bool operator==(const UploadPart& a, const UploadPart& b) noexcept { return a.id == b.id; }

    /// The status, or nullopt when the stored value is not one of UploadPartStatus.
    std::optional<UploadPartStatus> partStatus() const noexcept { return uploadPartStatus(status); }

    /// Decodes rows of a statement that selects the `upload_parts` columns by name; the column positions are
    /// looked up once per decoder, so use one decoder per statement.
    class Decoder {
    public:
        UploadPart operator()(const db::Statement& row);

    private:
        struct Layout;
        std::shared_ptr<const Layout> layout_;
    };
    static UploadPart fromRow(const db::Statement& row) { return Decoder{}(row); }

    void insert(db::Connection& connection) const;
    /// Rewrites every column of the row with this part's id; returns whether a row was changed. A part
    /// without id changes nothing.
    bool update(db::Connection& connection) const;
    bool deleteRow(db::Connection& connection) const;
};

/// One part together with its recording's share id, built only by the joined fetch of parts and recordings.
/// It has no `isFinalised` and no `startTime`, and nothing is written through it. Equality and hashing as
/// UploadPart.
struct UploadPartWithShare {
    std::string filepath;
    std::int64_t status = 0;
    std::optional<std::int64_t> id;
    Date createdAt;
    std::optional<Date> lastUploadAttemptAt;
    std::int64_t failedUploads = 0;
    std::string uuid;
    std::optional<Date> backoffUntil;
    std::int64_t sequence = 0;
    std::optional<double> duration;
    std::string type;
    std::optional<std::string> shareId; // uploads.shareId of the part's recording; absent when NULL

    friend bool operator==(const UploadPartWithShare& a, const UploadPartWithShare& b) noexcept {
        return a.id == b.id;
    }

    static UploadPartWithShare fromRow(const db::Statement& row);
};

} // namespace qv

template <> struct std::hash<qv::UploadPart> {
    std::size_t operator()(const qv::UploadPart& part) const noexcept {
        return std::hash<std::optional<std::int64_t>>{}(part.id);
    }
};

template <> struct std::hash<qv::UploadPartWithShare> {
    std::size_t operator()(const qv::UploadPartWithShare& part) const noexcept {
        return std::hash<std::optional<std::int64_t>>{}(part.id);
    }
};
