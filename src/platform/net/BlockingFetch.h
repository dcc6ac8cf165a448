#pragma once

// A download on the calling thread, for work that already has a thread of its own and waits for the whole
// reply (the software updater's feed and archive), without the transfer thread of the HTTP session.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace qv {

struct BlockingFetchRequest {
    std::string url;
    /// Receives each block of the body as it arrives. A qv::Error it throws stops the transfer and is thrown
    /// again by fetchBlocking.
    std::function<void(std::span<const unsigned char>)> onData;
    /// A reply announcing more bytes than this is refused before its body is read (0: no bound).
    std::uint64_t maxBytes = 0;
    /// Looked at while the transfer runs: once true, the transfer stops as failed.
    const std::atomic<bool>* cancelled = nullptr;
};

struct BlockingFetchResult {
    enum class Outcome {
        completed,
        /// No transfer could be set up.
        notStarted,
        /// The reply announced more than maxBytes.
        tooLong,
        /// Not reached, refused, cancelled, cut short, or a reply status of 400 or above.
        failed,
    };
    Outcome outcome = Outcome::completed;
    /// Why a failed transfer failed, in the transfer library's words.
    std::string reason;
    /// The reply's HTTP status; 0 when none came.
    int statusCode = 0;
};

/// Fetches `request.url` over http or https, never following a redirect. Gives up when connecting takes
/// over 15 s or when nothing arrives for 60 s.
BlockingFetchResult fetchBlocking(const BlockingFetchRequest& request);

} // namespace qv
