#pragma once

#include "platform/async/Executor.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

// One posted notification. userInfo is a JSON object (empty when the poster gave none), e.g. {"warning":
// "..."}. object identifies the poster when it wants observers to filter by sender; null means none.
struct Notification {
    std::string name;
    nlohmann::json userInfo = nlohmann::json::object();
    const void* object = nullptr;
};

// An in-process notification centre (names such as "build.tarsel.Quorvia.uploadQueueChanged").
//
// Delivery:
// - addObserver(name, callback): the callback runs synchronously on the posting thread, inside post().
// - addObserver(name, executor, callback): post() hands the call to the executor and returns without waiting;
// the
//   callback runs there. The executor must outlive the token.
// - Observers of one name are called in registration order. An empty name observes every notification. A
// non-null
//   object filter only lets through posts with that same object.
//
// Safety:
// - post() holds no lock while calling observers, so an observer may post (also the same name), add observers
//   (they receive later posts, not the one in progress) or reset tokens, without deadlock.
// - Removing a token during delivery is safe: an observer whose token was reset before its turn is skipped,
// even
//   when the call was already queued on an executor. See ObserverToken for the waiting rule.
// - An exception thrown by an observer propagates out of post() for synchronous delivery (remaining observers
// of
//   that post are skipped); on an executor it is the executor's concern.
// All operations are thread-safe. The centre may be destroyed while tokens are outstanding.
class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre.
    static NotificationCenter& defaultCenter();

    [[nodiscard]] ObserverToken addObserver(std::string name, Callback callback,
                                            const void* object = nullptr);
    [[nodiscard]] ObserverToken addObserver(std::string name, Executor& executor, Callback callback,
                                            const void* object = nullptr);

    void post(std::string name, nlohmann::json userInfo = nlohmann::json::object(),
              const void* object = nullptr);
    void post(const Notification& notification);

    // Registered observers (for tests and diagnostics).
    std::size_t observerCount() const;

private:
    ObserverToken add(std::string name, Executor* executor, Callback callback, const void* object);

    struct Registration;
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace qv
