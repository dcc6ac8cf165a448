// Storage requests: the POST-policy multipart upload, the presigned PUT, how a storage reply becomes an
// outcome, and the sweep of forgotten scratch files.

#include "core/model/PathConverter.h"
#include "core/upload/MultipartBody.h"
#include "core/upload/ProjectService.h"
#include "core/upload/S3ErrorDetector.h"
#include "platform/async/Hop.h"
#include "platform/base/DateText.h"
#include "platform/base/Utf8Text.h"
#include "platform/base/Uuid.h"
#include "platform/net/HttpTypes.h"
#include "platform/net/URLParser.h"

#include <array>
#include <cxxabi.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <typeinfo>

namespace qv {

namespace {

// Storage error codes that mean the recording's policy must be fetched again.
bool isPolicyRefreshCode(const std::string& code) {
    // Compared exactly, including case. In uploadWithPolicy a match turns the failure into status
    // 403, while an unlisted code becomes 500.
    static const std::array<std::string_view, 5> codes{"ExpiredToken", "TokenRefreshRequired",
                                                       "InvalidAccessKeyId", "SignatureDoesNotMatch",
                                                       "RequestTimeTooSkewed"};
    for (auto candidate : codes) {
        if (candidate == code) {
            return true;
        }
    }
    return false;
}

// A storage reply body as the log shows it: UTF-8 text (empty when it is not UTF-8), with the request's
// signature material that a signature error echoes left out.
std::string replyText(const Bytes& body) {
    std::string text(body.begin(), body.end());
    if (!isValidUtf8(text)) {
        return {};
    }
    // The back-reference makes the closing tag match the opening one, and the content may hold no
    // further tag. The element name survives and only its content is replaced, so the log still
    // shows which elements the reply had.
    static const std::regex signatureElements("<(SignatureProvided|StringToSign|StringToSignBytes|"
                                              "CanonicalRequest|CanonicalRequestBytes)>[^<]*</\\1>",
                                              std::regex::icase);
    return std::regex_replace(text, signatureElements, "<$1><redacted></$1>");
}

// Gives the dynamic type, since typeid looks through a reference to a polymorphic class. The
// demangler allocates its result with malloc, hence the free, which also accepts null; if
// demangling fails, the mangled name is used.
std::string typeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    std::free(demangled);
    return name;
}

// A path that cannot be examined counts as absent, because the error code overload returns false
// instead of throwing.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Errors are dropped on purpose: a leftover scratch file must not change the outcome of the upload
// it belonged to.
void removeQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The file URL's text form as the log shows it.
std::string fileURLText(const std::string& path) {
    return path.rfind("file:", 0) == 0 ? path : "file://" + path;
}

// Carries what the log needs out of the handler, where the exception itself is no longer alive.
// urlError is set only for errors of the URLError domain.
struct Failure {
    std::string type;
    std::string description;
    std::optional<Error> urlError;
};

} // namespace

// ---- POST-policy upload -----------------------------------------------------------------------------------

Task<ProjectService::UploadOutcome>
ProjectService::uploadWithPolicy(std::filesystem::path fileURL, std::string policyURL,
                                 std::map<std::string, std::string> fields,
                                 std::map<std::string, std::string> metadata) {
    // The body is first written to a scratch file, then sent from there. Missing files, std
    // exceptions and bad replies all end as a failed outcome rather than a throw; the outcome
    // carries a status only when storage answered over HTTP.
    co_await hop(executor_);
    const std::string path = fileURL.string();
    const std::string normalized = PathConverter::normalizedPath(path);
    const std::string fileName = fileURL.filename().string();
    auto exists = [normalized] {
        return fileExists(normalized);
    };
    const bool found = co_await performIO(std::move(exists));
    if (!found) {
        logger_.error("[ProjectService] Policy upload: File unavailable " + fileURLText(path));
        co_return UploadOutcome::failed(UploadError(normalized, std::nullopt));
    }
    // The same boundary goes into the Content-Type header and into the body writer. If the two
    // differed, the receiver could not split the form into its parts.
    const std::string boundary = "Boundary-" + makeUUIDString();

    std::optional<Failure> failure;
    HttpResult reply;
    try {
        if (!parseURL(policyURL).has_value()) {
            throw Error("ProjectService", -1, "Invalid S3 URL");
        }
        HttpRequest request(policyURL, "POST");
        request.timeoutInterval = options_.storageRequestTimeout;
        request.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);

        MultipartBodyInput input{fileURL, std::move(fields), std::move(metadata), boundary,
                                 formatDate(now(), DateTextForm::iso8601)};
        const UploadScratchDirectory directory(scratchDirectoryPath());
        auto write = [directory, input = std::move(input)] {
            return writeMultipartBody(directory, input);
        };
        const auto scratch = co_await performIO(std::move(write));
        // Read after the body is written, so a session dropped during that wait is noticed. The
        // scratch file has to be removed here because the throw skips the removal further down.
        auto session = urlSession_;
        if (!session) {
            removeQuietly(scratch);
            throw Error("ProjectService", -1, "URL session not available");
        }
        // The exception is parked so that the scratch file is removed whether or not the send
        // worked; it is then rethrown into the outer handler, which turns it into a Failure.
        // Catching everything keeps the cleanup independent of the exception's type.
        std::exception_ptr sendError;
        try {
            reply = co_await session->upload(request, scratch);
        } catch (...) {
            sendError = std::current_exception();
        }
        removeQuietly(scratch);
        if (sendError) {
            std::rethrow_exception(sendError);
        }
    } catch (const std::exception& error) {
        failure = Failure{typeName(error), describeError(error), std::nullopt};
        // The error is copied by value, as the reference ends with the handler.
        if (const auto* e = dynamic_cast<const Error*>(&error);
            e != nullptr && e->domain() == URLError::kDomain) {
            failure->urlError = *e;
        }
    }
    onStrand_.check();

    if (failure) {
        logger_.error("[ProjectService] Policy upload error for " + fileName);
        logger_.error("[ProjectService] Error type: " + failure->type);
        logger_.error("[ProjectService] Error description: " + failure->description);
        if (failure->urlError) {
            logger_.error("[ProjectService] URLError code: " + std::to_string(failure->urlError->code()));
            logger_.error("[ProjectService] URLError description: " + failure->urlError->userInfo().dump());
        }
        co_return UploadOutcome::failed(UploadError(path, std::nullopt));
    }

    if (!reply.response.isHTTP()) {
        logger_.error("[ProjectService] Policy upload: Invalid response type");
        co_return UploadOutcome::failed(UploadError(path, std::nullopt));
    }
    // The body is examined before the status, because S3 can report an error inside a 200 reply. A
    // detected error therefore also overrides the real status: a 503 whose body holds an unlisted
    // code is returned as 500.
    const auto detected = S3ErrorDetector::detect(
        std::string_view(reinterpret_cast<const char*>(reply.body.data()), reply.body.size()));
    if (detected.found) {
        logger_.error("[ProjectService] S3 returned 200 but response contains <Error> XML");
        logger_.error("[ProjectService] S3 Error response: " + replyText(reply.body));
        logger_.error("[ProjectService] File: " + fileName);
        // For example, a 200 reply with ExpiredToken comes out as 403 and one with InternalError
        // as 500. The caller sees only this number, not the code.
        if (detected.code && isPolicyRefreshCode(*detected.code)) {
            logger_.error("[ProjectService] S3 error code " + *detected.code +
                          " indicates expired/invalid policy — flagging for policy refresh");
            co_return UploadOutcome::failed(UploadError(path, 403));
        }
        co_return UploadOutcome::failed(UploadError(path, 500));
    }
    const int status = reply.response.statusCode;
    // Both ends count as success: 204 passes, while 304 falls through and is returned as a failure
    // with status 304.
    if (status >= 200 && status <= 299) {
        co_return UploadOutcome::success(fileURL);
    }
    logger_.error("[ProjectService] Policy upload HTTP error " + std::to_string(status));
    logger_.error("[ProjectService] S3 Error response: " + replyText(reply.body));
    logger_.error("[ProjectService] Request URL: " + urlWithoutQuery(policyURL));
    co_return UploadOutcome::failed(UploadError(path, status));
}

// ---- Presigned PUT ----------------------------------------------------------------------------------------

Task<ProjectService::UploadOutcome> ProjectService::uploadToPresignedURL(std::filesystem::path fileURL,
                                                                         std::string presignedURL) {
    // Sends the file itself as the body, with no form and no scratch copy. Unlike the policy
    // upload, the status alone decides here; the reply body is not looked at.
    co_await hop(executor_);
    const std::string path = fileURL.string();
    const std::string normalized = PathConverter::normalizedPath(path);
    HttpRequest request(presignedURL, "PUT");
    request.timeoutInterval = options_.storageRequestTimeout;
    request.headers.set("Connection", "keep-alive");

    auto exists = [normalized] {
        return fileExists(normalized);
    };
    const bool found = co_await performIO(std::move(exists));
    if (!found) {
        logger_.error("[ProjectService] File is being accessed by another process or has been removed. " +
                      fileURLText(path));
        co_return UploadOutcome::failed(UploadError(normalized, std::nullopt));
    }
    // A failed size lookup is not fatal: the request goes out without this explicit Content-Length
    // header, and the error is only logged.
    std::optional<std::string> sizeError;
    try {
        auto read = [normalized] {
            struct stat st {};
            // errno must be read before another call can overwrite it. The lambda owns its copy of
            // the path, so it does not depend on this coroutine's locals while it runs as I/O
            // work.
            if (::stat(normalized.c_str(), &st) != 0) {
                throw posixError(errno, "stat " + normalized);
            }
            return static_cast<std::uint64_t>(st.st_size);
        };
        const auto size = co_await performThrowingIO(std::move(read));
        request.headers.set("Content-Length", std::to_string(size));
    } catch (const std::exception& error) {
        sizeError = describeError(error);
    }
    if (sizeError) {
        logger_.error("[ProjectService] Error getting file size for header content-length, skipping: " +
                      *sizeError);
    }
    // A presigned signature can cover Content-Type, and storage then rejects a request whose
    // header differs from the signed value.
    request.headers.set("Content-Type", presignedContentTypeFor(fileURL));

    auto session = urlSession_;
    if (!session) {
        // No path is given, so completedUpload skips the database for this outcome and only logs
        // it. The file's row is not marked failed merely because there was no session.
        co_return UploadOutcome::failed(UploadError(std::nullopt, std::nullopt));
    }
    HttpResult reply;
    std::optional<std::string> sendError;
    try {
        reply = co_await session->upload(request, fileURL);
    } catch (const std::exception& error) {
        sendError = describeError(error);
    }
    onStrand_.check();
    if (sendError) {
        logger_.error("[ProjectService] Live Error  " + *sendError);
        co_return UploadOutcome::failed(UploadError(path, std::nullopt));
    }
    if (!reply.response.isHTTP()) {
        logger_.error("[ProjectService] Invalid response type for " + path);
        co_return UploadOutcome::failed(UploadError(path, std::nullopt));
    }
    const int status = reply.response.statusCode;
    if (status >= 200 && status <= 299) {
        co_return UploadOutcome::success(fileURL);
    }
    logger_.error("[ProjectService] HTTP Error " + std::to_string(status) + " for " + path);
    // The path is passed on as it was given; completedUpload normalizes it before it looks up the
    // row.
    co_return UploadOutcome::failed(UploadError(path, status));
}

// ---- Scratch files ----------------------------------------------------------------------------------------

std::filesystem::path ProjectService::scratchDirectoryPath() const {
    // Both the policy upload and the sweep take their folder from here, so the sweep looks exactly
    // where the bodies are written.
    return options_.scratchDirectory ? *options_.scratchDirectory : UploadScratchDirectory::defaultPath();
}

// Clears bodies left behind when a run ended before uploadWithPolicy could remove its scratch
// file. The cutoff lies 86,400 seconds, or 24 hours, back: a sweep at noon on the 2nd passes noon
// on the 1st. That margin is meant to spare bodies still being sent.
void ProjectService::sweepOrphanedUploadTempFiles() {
    const UploadScratchDirectory directory(scratchDirectoryPath());
    const auto removed = directory.sweep(now().addingSeconds(-86'400.0), options_.scratchFileCreationDate);
    if (removed > 0) {
        logger_.log("[ProjectService] Swept " + std::to_string(removed) + " orphaned upload temp file(s)");
    }
}

} // namespace qv
