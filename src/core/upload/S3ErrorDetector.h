#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// Finds the storage service's XML error reply in a response body: a document with an `Error` element whose
/// `Code` child holds a symbolic error code (for example "ExpiredToken").
///
/// The body is read by an event-driven XML parser; element names are compared without regard to letter case.
/// `Error` anywhere marks an error; the text of the first `Code` element that starts after an `Error` element
/// started is the code (white space and line breaks trimmed; empty means none), and parsing stops at its end.
/// A `Code` before any `Error` is ignored. A body that is not XML gives (false, none); a document that breaks
/// off keeps what was seen before the break. No entity other than the five predefined ones and character
/// references is expanded, and no external resource is ever read.
class S3ErrorDetector {
public:
    struct Result {
        bool found = false;
        std::optional<std::string> code;
        friend bool operator==(const Result&, const Result&) = default;
    };

    static Result detect(std::string_view body);

    // The parser's delegate state.
    bool foundError = false;
    bool capturingCode = false;
    std::string code;
};

} // namespace qv
