/*
 * Talks to the desktop's notification server over D-Bus. Each request supplies a function that
 * builds its message; callAsync sends it, suspends the coroutine and resumes it with either a
 * reply or an error text. Authorisation counts as granted when the server answers a harmless
 * query, and posting yields the id read from the reply. Clicks come back separately as a signal
 * that carries such an id.
 */
#include "platform/desktop/NotificationPoster.h"

#include "platform/async/Continuation.h"
#include "platform/desktop/DesktopLog.h"

#include <cstring>

namespace qv {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The reply of an asynchronous call: the message (referenced) or the error's description (its message, else
// its name).
struct CallResult {
    // A raw owned reference: whoever receives a CallResult with a reply must unref it, as nothing
    // does so on destruction. It stays null when `error` is set.
    sd_bus_message* reply = nullptr;
    std::string error;
};

// Sends `message` without waiting on the bus thread; resumes with the reply.
Task<std::shared_ptr<CallResult>> callAsync(std::shared_ptr<DBusConnection> bus,
                                            std::function<int(sd_bus*, sd_bus_message**)> build) {
    // Captures by reference are valid here because `bus` and `build` are parameters kept in the
    // coroutine's frame while it is suspended.
    auto start = [&](Continuation<std::shared_ptr<CallResult>> continuation) {
        bus->run([&](sd_bus* raw) {
            sd_bus_message* message = nullptr;
            int result = build(raw, &message);
            // On the heap because the reply arrives after this lambda has returned. Exactly one
            // side frees it: the handler once the call has been queued, or the failure branch
            // below when it has not.
            auto* pending = new Continuation<std::shared_ptr<CallResult>>(continuation);
            auto handler = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
                auto* waiting = static_cast<Continuation<std::shared_ptr<CallResult>>*>(userdata);
                auto outcome = std::make_shared<CallResult>();
                if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
                    const char* text = error->message && *error->message ? error->message : error->name;
                    outcome->error = text ? text : "error";
                } else {
                    // sd-bus drops its own reference after the handler returns, so the coroutine
                    // needs one of its own.
                    outcome->reply = sd_bus_message_ref(reply);
                }
                waiting->resume(outcome);
                delete waiting;
                return 0;
            };
            if (result >= 0) {
                // With a null slot the bus itself keeps the pending call, and a timeout of 0 means
                // the default one.
                result = sd_bus_call_async(raw, nullptr, message, handler, pending, 0);
            }
            // A queued call holds its own reference. If building failed early the message may
            // still be null, which unref accepts.
            sd_bus_message_unref(message);
            if (result < 0) {
                auto outcome = std::make_shared<CallResult>();
                // sd-bus returns negative errno values, so the sign is turned for strerror.
                outcome->error = std::string("call failed: ") + strerror(-result);
                pending->resume(outcome);
                delete pending;
            }
            return 0;
        });
    };
    co_return co_await withContinuation<std::shared_ptr<CallResult>>(start, "NotificationPoster.call");
}

} // namespace

NotificationPoster::NotificationPoster(std::shared_ptr<DBusConnection> bus, std::string appName,
                                       std::string appIcon)
    : bus_(std::move(bus)), appName_(std::move(appName)), appIcon_(std::move(appIcon)) {}

Task<bool> NotificationPoster::requestAuthorization() {
    auto build = [](sd_bus* raw, sd_bus_message** message) {
        return sd_bus_message_new_method_call(raw, message, kService, kPath, kInterface,
                                              "GetServerInformation");
    };
    auto result = co_await callAsync(bus_, build);
    if (result->reply) {
        sd_bus_message_unref(result->reply);
        co_return true;
    }
    co_return false;
}

Task<std::optional<std::uint32_t>> NotificationPoster::post(UserNotification notification) {
    auto build = [&](sd_bus* raw, sd_bus_message** message) {
        int r = sd_bus_message_new_method_call(raw, message, kService, kPath, kInterface, "Notify");
        if (r >= 0) {
            // The arguments have to follow the order of Notify's signature: application name, id
            // to replace (0 for a new notification), icon, summary, body, and then the actions,
            // hints and timeout below.
            r = sd_bus_message_append(*message, "susss", appName_.c_str(), 0u, appIcon_.c_str(),
                                      notification.title.c_str(), notification.body.c_str());
        }
        if (r >= 0) {
            // The 2 is the array's length: an action key and its label. The key "default" is the
            // one onActivated() looks for, so both must change together.
            r = sd_bus_message_append(*message, "as", 2, "default", "Open");
        }
        if (r >= 0) {
            // Opened and closed at once to send an empty hints dictionary, an argument that the
            // signature requires.
            r = sd_bus_message_open_container(*message, 'a', "{sv}");
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(*message);
        }
        if (r >= 0) {
            // Minus one leaves the time on screen to the server.
            r = sd_bus_message_append(*message, "i", -1);
        }
        return r;
    };
    auto result = co_await callAsync(bus_, build);
    // Stays empty both when the call failed and when the reply holds no readable number; the log
    // text below tells the two apart.
    std::optional<std::uint32_t> id;
    if (result->reply) {
        std::uint32_t value = 0;
        if (sd_bus_message_read(result->reply, "u", &value) >= 0) {
            id = value;
        }
        sd_bus_message_unref(result->reply);
    }
    if (!id) {
        desktopLog(LogLevel::error, "NotificationPoster",
                   "Error showing notification: " + (result->error.empty()
                                                         ? std::string("the server's reply holds no id")
                                                         : result->error));
    }
    co_return id;
}

DBusSubscription NotificationPoster::onActivated(std::function<void(std::uint32_t id)> handler) {
    return bus_->matchSignal("", kPath, kInterface, "ActionInvoked", [handler](sd_bus_message* message) {
        std::uint32_t id = 0;
        const char* action = nullptr;
        // A signal for another action key, or one whose arguments cannot be read, is dropped.
        if (sd_bus_message_read(message, "us", &id, &action) >= 0 && action &&
            std::string(action) == "default") {
            handler(id);
        }
    });
}

} // namespace qv
