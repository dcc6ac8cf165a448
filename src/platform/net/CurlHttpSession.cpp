/*
 * Turns the callback interface of CurlTransferEngine into awaitable tasks. `data` and `upload`
 * both go through `exchange`, which hands ExchangeAwaiter one function that starts the transfer
 * and one that cancels it; the engine's completion then settles the Exchange with an error or a
 * result. Counting, cancelling and the configuration pass straight to the engine.
 */
#include "platform/net/CurlHttpSession.h"

#include <atomic>

#include "platform/net/CurlTransferEngine.h"
#include "platform/net/ExchangeAwaiter.h"

namespace qv {

CurlHttpSession::CurlHttpSession(HttpSessionConfiguration configuration)
    : engine_(std::make_shared<CurlTransferEngine>(std::move(configuration))) {}

CurlHttpSession::~CurlHttpSession() {
    engine_->cancelAll();
}

Task<HttpResult> CurlHttpSession::data(HttpRequest request) {
    return exchange(engine_, std::move(request), std::nullopt);
}

Task<HttpResult> CurlHttpSession::upload(HttpRequest request, std::filesystem::path file) {
    return exchange(engine_, std::move(request), std::move(file));
}

// Static and given the engine as a shared pointer, so the coroutine uses nothing of the session
// object, which may be destroyed while a request is awaited.
Task<HttpResult> CurlHttpSession::exchange(std::shared_ptr<CurlTransferEngine> engine, HttpRequest request,
                                           std::optional<std::filesystem::path> file) {
    // Shared by both functions below: one stores the id, the other reads it. The engine numbers
    // transfers from 1, so 0 names none.
    auto id = std::make_shared<std::atomic<CurlTransferEngine::TransferId>>(0);
    // Copied here because `request` is moved into the closure next.
    std::string url = request.url;
    auto start = [engine, id, request = std::move(request),
                  file = std::move(file)](std::shared_ptr<detail::Exchange> exchange) mutable {
        id->store(engine->start(std::move(request), std::move(file),
                                [exchange = std::move(exchange)](CurlTransferEngine::Outcome outcome) {
                                    if (outcome.error) {
                                        exchange->complete(std::move(*outcome.error));
                                    } else {
                                        exchange->complete(std::move(outcome.result));
                                    }
                                }));
    };
    // Weak, so the cancel function does not itself keep the engine and its thread alive.
    auto cancel = [weak = std::weak_ptr<CurlTransferEngine>(engine), id] {
        if (auto engine = weak.lock()) {
            engine->cancel(id->load());
        }
    };
    co_return co_await detail::ExchangeAwaiter(std::move(start), std::move(cancel), std::move(url));
}

std::size_t CurlHttpSession::taskCount() const {
    return engine_->activeCount();
}

std::size_t CurlHttpSession::cancelAllTasks() {
    return engine_->cancelAll();
}

Task<void> CurlHttpSession::flush() {
    auto engine = engine_;
    auto start = [engine](std::shared_ptr<detail::Exchange> exchange) {
        engine->flush([exchange] { exchange->complete(HttpResult{}); });
    };
    co_await detail::ExchangeAwaiter(std::move(start), nullptr, {});
}

const HttpSessionConfiguration& CurlHttpSession::configuration() const noexcept {
    return engine_->configuration();
}

} // namespace qv
