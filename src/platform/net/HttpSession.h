#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/async/Task.h"
#include "platform/net/HttpTypes.h"

namespace qv {

// A client of HTTP(S) servers: the program's stand-in for the platform's URL session.
//
// Contract shared by every implementation:
// - data() and upload() complete with the body and response head of whatever reply arrives, whatever its
// status:
//   an HTTP error status is a normal result, never an exception.
// - Transport failures throw qv::Error in the domain URLError::kDomain ("NSURLErrorDomain") with the
// platform's codes:
//   timedOut (-1001, its description contains "timed out"), cannotConnectToHost (-1004),
//   networkConnectionLost
//   (-1005), notConnectedToInternet (-1009), cancelled (-999), and the others of namespace URLError.
// - Cancelling the awaiting task cancels the request: it ends promptly with URLError::cancelled (no partial
// body).
//   A task cancelled before the call starts no request and gets the same error.
// - A request never waits for connectivity: with no network it fails at once.
// - The awaiting coroutine resumes on the executor it was running on.
// - All members are safe to call from any thread.
class HttpSession {
public:
    virtual ~HttpSession() = default;

    // Sends request (method, URL, headers, body) and awaits the reply.
    virtual Task<HttpResult> data(HttpRequest request) = 0;

    // Sends request with the content of file as its body, streamed from disk with a Content-Length of the
    // file's size (any "Content-Length" of the request is replaced; request.body is ignored). A file that
    // cannot be opened fails with fileDoesNotExist, noPermissionsToReadFile or cannotOpenFile before anything
    // is sent.
    virtual Task<HttpResult> upload(HttpRequest request, std::filesystem::path file) = 0;

    // Requests started and not yet completed.
    virtual std::size_t taskCount() const = 0;

    // Cancels every request in flight (each ends with URLError::cancelled); returns how many there were.
    virtual std::size_t cancelAllTasks() = 0;

    // Closes idle connections so that later requests open new ones. Completes once that is arranged.
    virtual Task<void> flush() = 0;
};

} // namespace qv
