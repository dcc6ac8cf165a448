/*
 * Runs one HTTP transfer to its end on the calling thread, with a libcurl easy handle made for
 * that call. Callbacks hand the body to the request's `onData` block by block and poll its cancel
 * flag while curl_easy_perform blocks. An Error thrown by `onData` is parked in a Transfer on the
 * stack and thrown again once libcurl has returned; other endings become an outcome with the
 * reply's status.
 */
#include "platform/net/BlockingFetch.h"

#include "platform/base/Error.h"

#include "platform/net/Libcurl.h"

#include <memory>
#include <optional>

namespace qv {
namespace {

struct EasyHandleDeleter {
    void operator()(CURL* curl) const { libcurl().curl_easy_cleanup(curl); }
};

struct Transfer {
    const BlockingFetchRequest& request;
    // Set by the write callback, as an exception must not unwind through libcurl's C frames.
    std::optional<Error> failure;
};

} // namespace

BlockingFetchResult fetchBlocking(const BlockingFetchRequest& request) {
    const std::unique_ptr<CURL, EasyHandleDeleter> handle(libcurl().curl_easy_init());
    if (!handle) {
        return {BlockingFetchResult::Outcome::notStarted, {}, 0};
    }
    CURL* curl = handle.get();
    Transfer transfer{request, std::nullopt};
    libcurl().curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    libcurl().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    libcurl().curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    libcurl().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    libcurl().curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    libcurl().curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    libcurl().curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // A status of 400 or above ends as an error code; a 302 still completes, with 302 in
    // statusCode, as redirects are not followed.
    libcurl().curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    if (request.maxBytes > 0) {
        libcurl().curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                                   static_cast<curl_off_t>(request.maxBytes));
    }
    libcurl().curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    libcurl().curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
            auto& self = *static_cast<Transfer*>(user);
            try {
                self.request.onData({reinterpret_cast<const unsigned char*>(data), n});
            } catch (const Error& error) {
                self.failure = error;
                return 0;
            }
            return n;
        });
    libcurl().curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    libcurl().curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    libcurl().curl_easy_setopt(
        curl, CURLOPT_XFERINFOFUNCTION,
        +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
            const auto* cancelled = static_cast<Transfer*>(user)->request.cancelled;
            return cancelled && cancelled->load() ? 1 : 0;
        });
    const CURLcode code = libcurl().curl_easy_perform(curl);
    long status = 0;
    libcurl().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Comes before the look at `code`: a write callback that returned 0 leaves only a general
    // write error there, which would hide the caller's own Error.
    if (transfer.failure) {
        throw *transfer.failure;
    }
    // Also an error code, so it has to be told apart before the general failure below.
    if (code == CURLE_FILESIZE_EXCEEDED) {
        return {BlockingFetchResult::Outcome::tooLong, {}, static_cast<int>(status)};
    }
    if (code != CURLE_OK) {
        return {BlockingFetchResult::Outcome::failed, libcurl().curl_easy_strerror(code),
                static_cast<int>(status)};
    }
    return {BlockingFetchResult::Outcome::completed, {}, static_cast<int>(status)};
}

} // namespace qv
