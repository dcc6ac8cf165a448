#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/base/Error.h"
#include "platform/net/HttpTypes.h"

namespace qv {

// The transfer machinery behind CurlHttpSession: one libcurl multi handle driven by one thread of its own.
// Callers hand it requests with a completion function; the thread runs every transfer, and calls each
// completion exactly once, on the transfer thread, with either the result or a URL loading error (URLError
// codes). Completions must be quick: they hold up every other transfer while they run.
//
// All public operations are thread-safe. Destruction cancels what is still running (each completion then gets
// `cancelled`) and joins the thread.
class CurlTransferEngine {
public:
    using TransferId = std::uint64_t;

    struct Outcome {
        std::optional<Error> error; // set on failure; result is empty then
        HttpResult result;
    };
    using Completion = std::function<void(Outcome)>;

    explicit CurlTransferEngine(HttpSessionConfiguration configuration);
    ~CurlTransferEngine();

    CurlTransferEngine(const CurlTransferEngine&) = delete;
    CurlTransferEngine& operator=(const CurlTransferEngine&) = delete;

    // Starts one exchange. With uploadFile the request body is the file's content, streamed from disk with a
    // Content-Length of the file's size. The returned id names the transfer for cancel().
    TransferId start(HttpRequest request, std::optional<std::filesystem::path> uploadFile,
                     Completion completion);

    // Ends the transfer at once with `cancelled`; nothing happens when it has already completed.
    void cancel(TransferId id);
    // Cancels every transfer started and not yet completed; returns how many that were.
    std::size_t cancelAll();
    // Transfers started and not yet completed.
    std::size_t activeCount() const;
    // Closes the idle connections of the cache so that later requests open new ones; connections in use are
    // not kept for reuse once their transfers end. done is called on the transfer thread when that is
    // arranged.
    void flush(std::function<void()> done);

    const HttpSessionConfiguration& configuration() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qv
