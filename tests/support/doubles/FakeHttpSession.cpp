/*
 * Both data() and upload() go through perform(), which logs the call and then either answers it at
 * once through State::answer() or parks it in held behind an ExchangeAwaiter. One mutex in State
 * guards the script, the log and the parked calls, and exchanges are completed only after it is
 * released. perform() holds its own reference to State, so a call in progress can outlast the
 * session object. Whoever removes a parked call from held, releaseHeld() or cancelHeld(), is the
 * one that completes its exchange.
 */
#include "support/doubles/FakeHttpSession.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/net/ExchangeAwaiter.h"

namespace qv {

struct FakeHttpSession::State {
    struct Held {
        std::uint64_t id;
        Call call;
        std::shared_ptr<detail::Exchange> exchange;
    };

    mutable std::mutex mutex;
    std::vector<Call> calls;
    std::deque<Reply> queued;
    Responder responder;
    bool holding = false;
    std::vector<Held> held;
    std::uint64_t lastId = 0;
    std::size_t flushes = 0;

    // The scripted reply to call, or the test's fault as an exception.
    Reply answer(const Call& call) {
        std::unique_lock lock(mutex);
        if (!queued.empty()) {
            Reply reply = std::move(queued.front());
            queued.pop_front();
            return fillUrl(std::move(reply), call);
        }
        // The responder is copied and run without the lock because it may call back into the fake,
        // enqueue() for example, and std::mutex is not recursive.
        Responder current = responder;
        lock.unlock();
        if (!current) {
            throw std::logic_error("FakeHttpSession: no reply scripted for " + call.request.method + " " +
                                   call.request.url);
        }
        return fillUrl(current(call), call);
    }

    static Reply fillUrl(Reply reply, const Call& call) {
        // An Error gives null here and passes through unchanged.
        if (auto* result = std::get_if<HttpResult>(&reply);
            result != nullptr && result->response.url.empty()) {
            result->response.url = call.request.url;
        }
        return reply;
    }

    // Does nothing when the id is gone: releaseHeld() or an earlier cancel has taken the call, and
    // its exchange must not be completed twice.
    void cancelHeld(std::uint64_t id) {
        std::shared_ptr<detail::Exchange> exchange;
        std::string url;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.id == id; });
            if (it == held.end()) {
                return;
            }
            // Copied out first, since erase() destroys the element that it refers to.
            exchange = it->exchange;
            url = it->call.request.url;
            held.erase(it);
        }
        exchange->complete(URLError::make(URLError::cancelled, url));
    }
};

FakeHttpSession::FakeHttpSession() : state_(std::make_shared<State>()) {}

FakeHttpSession::~FakeHttpSession() {
    // Ends the parked calls, which nobody could release once the session is gone.
    cancelAllTasks();
}

HttpResult FakeHttpSession::reply(int statusCode, std::string_view body, HttpHeaders headers) {
    HttpResult result;
    result.body = toBytes(body);
    result.response.statusCode = statusCode;
    result.response.headers = std::move(headers);
    return result;
}

void FakeHttpSession::enqueue(Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->queued.push_back(std::move(reply));
}

void FakeHttpSession::setResponder(Responder responder) {
    std::lock_guard lock(state_->mutex);
    state_->responder = std::move(responder);
}

void FakeHttpSession::setHolding(bool holding) {
    std::lock_guard lock(state_->mutex);
    state_->holding = holding;
}

void FakeHttpSession::releaseHeld() {
    std::vector<State::Held> released;
    {
        std::lock_guard lock(state_->mutex);
        // Swapping empties held in one step, so a call parked while the replies go out waits for
        // the next release, and holding stays as it was. With replies A and B queued, no responder
        // and three parked calls, the first gets A, the second B, and the third fails below.
        released.swap(state_->held);
    }
    for (auto& h : released) {
        try {
            h.exchange->complete(state_->answer(h.call));
        } catch (const std::logic_error& fault) {
            h.exchange->complete(URLError::make(URLError::unknown, h.call.request.url, fault.what()));
        }
    }
}

std::vector<FakeHttpSession::Call> FakeHttpSession::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::size_t FakeHttpSession::flushCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->flushes;
}

Task<HttpResult> FakeHttpSession::data(HttpRequest request) {
    return perform(state_, Call{std::move(request), std::nullopt, {}});
}

Task<HttpResult> FakeHttpSession::upload(HttpRequest request, std::filesystem::path file) {
    return perform(state_, Call{std::move(request), std::move(file), {}});
}

Task<HttpResult> FakeHttpSession::perform(std::shared_ptr<State> state, Call call) {
    // Checked before anything is logged, so a call whose task is already cancelled neither appears
    // in calls() nor uses up a reply.
    if (isCancelled()) {
        throw URLError::make(URLError::cancelled, call.request.url);
    }
    if (call.uploadFile) {
        std::ifstream in(*call.uploadFile, std::ios::binary);
        if (!in) {
            {
                // The failed upload is logged too, with uploadedBody empty.
                std::lock_guard lock(state->mutex);
                state->calls.push_back(call);
            }
            throw URLError::make(URLError::fileDoesNotExist, call.request.url);
        }
        call.uploadedBody.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool holding;
    std::uint64_t id;
    {
        std::lock_guard lock(state->mutex);
        // Logged before the script is asked, so a call without a reply still shows in calls(). The
        // holding flag is read under the same lock, so a later setHolding() does not affect this
        // call.
        state->calls.push_back(call);
        holding = state->holding;
        id = ++state->lastId;
    }
    if (!holding) {
        Reply reply = state->answer(call);
        if (auto* error = std::get_if<Error>(&reply)) {
            throw *error;
        }
        co_return std::get<HttpResult>(std::move(reply));
    }
    // Copied before call is moved into start below.
    std::string url = call.request.url;
    auto start = [state, id, call = std::move(call)](std::shared_ptr<detail::Exchange> exchange) mutable {
        std::lock_guard lock(state->mutex);
        state->held.push_back(State::Held{id, std::move(call), std::move(exchange)});
    };
    // The weak reference keeps this callback from prolonging the life of the state; once the state
    // is gone there is no parked call left to end.
    auto cancel = [weak = std::weak_ptr<State>(state), id] {
        if (auto s = weak.lock()) {
            s->cancelHeld(id);
        }
    };
    co_return co_await detail::ExchangeAwaiter(std::move(start), std::move(cancel), std::move(url));
}

std::size_t FakeHttpSession::taskCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->held.size();
}

std::size_t FakeHttpSession::cancelAllTasks() {
    // The ids are collected first because cancelHeld() takes the mutex itself and erases from
    // held, which would upset a loop over it.
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& h : state_->held) {
            ids.push_back(h.id);
        }
    }
    for (auto id : ids) {
        state_->cancelHeld(id);
    }
    return ids.size();
}

Task<void> FakeHttpSession::flush() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->flushes;
    }
    co_return;
}

} // namespace qv
