#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/net/HttpSession.h"

namespace qv {

namespace detail {
class Exchange;
}

// A scripted HttpSession for tests of its callers. It records every call and answers from a script: first the
// replies queued with enqueue(), in order, then the responder. A call that finds neither is a fault of the
// test and throws std::logic_error.
//
// While holding is on, calls wait unanswered (they count in taskCount()) until releaseHeld() answers them
// from the script, cancelAllTasks() ends them, or their task is cancelled; the latter two end them with
// URLError::cancelled, like the real session. An upload reads its file when called; a file that cannot be
// read fails with URLError::fileDoesNotExist before the script is asked, as the real session fails before
// sending.
class FakeHttpSession : public HttpSession {
public:
    using Reply = std::variant<HttpResult, Error>;

    // One call as the fake saw it.
    struct Call {
        HttpRequest request;
        std::optional<std::filesystem::path> uploadFile;
        Bytes uploadedBody; // the file's content at the time of the call (uploads only)
    };
    using Responder = std::function<Reply(const Call&)>;

    FakeHttpSession();
    ~FakeHttpSession() override;

    // A reply with that status, body and headers; url is filled in with the request's URL when left empty.
    static HttpResult reply(int statusCode, std::string_view body = {}, HttpHeaders headers = {});

    void enqueue(Reply reply);
    void setResponder(Responder responder);
    void setHolding(bool holding);
    // Answers every held call from the script, in the order they arrived.
    void releaseHeld();

    std::vector<Call> calls() const;
    std::size_t flushCount() const;

    Task<HttpResult> data(HttpRequest request) override;
    Task<HttpResult> upload(HttpRequest request, std::filesystem::path file) override;
    std::size_t taskCount() const override;
    std::size_t cancelAllTasks() override;
    Task<void> flush() override;

private:
    struct State;
    static Task<HttpResult> perform(std::shared_ptr<State> state, Call call);

    std::shared_ptr<State> state_;
};

} // namespace qv
