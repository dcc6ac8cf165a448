/*
 * Keeps a list of observers and passes each posted notification to the matching ones. Both
 * addObserver forms go through add, which stores a Registration and returns a token that removes
 * it again. post copies the matching registrations under the mutex, releases it, then calls each
 * observer directly or through its executor. Tokens and queued calls share ownership of a
 * Registration, so it can outlive its place in the list.
 */
#include "platform/base/NotificationCenter.h"

#include <algorithm>

namespace qv {

struct NotificationCenter::Registration {
    std::string name; // empty: every name
    const void* object = nullptr;
    Executor* executor = nullptr; // null: on the posting thread
    Callback callback;
    detail::ObserverSlot slot;

    bool matches(const Notification& n) const {
        // object is compared as an address and not dereferenced. A filter with an object rejects
        // posts whose object is null.
        return (name.empty() || name == n.name) && (object == nullptr || object == n.object);
    }
};

struct NotificationCenter::State {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Registration>> registrations;
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

ObserverToken NotificationCenter::addObserver(std::string name, Callback callback, const void* object) {
    return add(std::move(name), nullptr, std::move(callback), object);
}

ObserverToken NotificationCenter::addObserver(std::string name, Executor& executor, Callback callback,
                                              const void* object) {
    return add(std::move(name), &executor, std::move(callback), object);
}

ObserverToken NotificationCenter::add(std::string name, Executor* executor, Callback callback,
                                      const void* object) {
    auto registration = std::make_shared<Registration>();
    registration->name = std::move(name);
    registration->object = object;
    registration->executor = executor;
    registration->callback = std::move(callback);
    {
        std::lock_guard lock(state_->mutex);
        state_->registrations.push_back(registration);
    }
    return ObserverToken([weakState = std::weak_ptr<State>(state_), registration] {
        // The slot is removed before the mutex is taken, so posting is not held up by it. The weak
        // pointer lets a token outlive the centre, when there is no list left to erase from. The
        // captured registration also keeps the callback from being destroyed under the mutex.
        registration->slot.remove();
        if (auto state = weakState.lock()) {
            std::lock_guard lock(state->mutex);
            std::erase(state->registrations, registration);
        }
    });
}

void NotificationCenter::post(std::string name, nlohmann::json userInfo, const void* object) {
    if (!userInfo.is_object()) {
        userInfo = nlohmann::json::object();
    }
    post(Notification{std::move(name), std::move(userInfo), object});
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Registration>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& r : state_->registrations) {
            if (r->matches(notification)) {
                targets.push_back(r);
            }
        }
    }
    std::shared_ptr<const Notification> shared;
    for (const auto& r : targets) {
        if (r->executor) {
            // A queued call may run after the caller's notification is gone, so it needs a copy.
            // The first executor observer makes it and later ones share it; a post with only
            // synchronous observers copies nothing.
            if (!shared) {
                shared = std::make_shared<const Notification>(notification);
            }
            r->executor->post([r, shared] { detail::callIfActive(r->slot, [&] { r->callback(*shared); }); });
        } else {
            detail::callIfActive(r->slot, [&] { r->callback(notification); });
        }
    }
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->registrations.size();
}

} // namespace qv
