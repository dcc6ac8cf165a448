#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include <systemd/sd-bus.h>

namespace qv {

class DBusConnection;

// Keeps a signal match or an exported object alive; dropping it removes it from the bus. Handlers never run
// after the destructor returns (when destroyed on the bus thread itself, from inside a handler, the removal
// completes once that handler returns and no further call is made).
class DBusSubscription {
public:
    DBusSubscription() = default;
    ~DBusSubscription() { reset(); }
    DBusSubscription(DBusSubscription&& other) noexcept;
    DBusSubscription& operator=(DBusSubscription&& other) noexcept;
    DBusSubscription(const DBusSubscription&) = delete;
    DBusSubscription& operator=(const DBusSubscription&) = delete;

    void reset();
    explicit operator bool() const { return slot_ != nullptr; }

    // The signal handler kept alive with the slot (internal).
    struct Handler;

private:
    friend class DBusConnection;
    DBusSubscription(std::shared_ptr<DBusConnection> connection, sd_bus_slot* slot, Handler* handler);

    std::shared_ptr<DBusConnection> connection_;
    sd_bus_slot* slot_ = nullptr;
    Handler* handler_ = nullptr;
};

// One D-Bus connection (sd-bus) served by its own thread. sd-bus objects are not thread-safe, so every use of
// the bus happens on that thread: run() carries work there and waits for it; signal handlers and exported
// methods are called there. Handlers must not block for long: they hold up the whole connection.
// Subscriptions keep their connection alive; the last reference to a connection must not be dropped on its
// own bus thread.
class DBusConnection : public std::enable_shared_from_this<DBusConnection> {
public:
    // Throw qv::Error (kPOSIXErrorDomain, code = errno) when the bus cannot be reached.
    static std::shared_ptr<DBusConnection> openSession();
    static std::shared_ptr<DBusConnection> openSystem();
    // A bus by address ("unix:path=..."), e.g. a private bus in tests.
    static std::shared_ptr<DBusConnection> openAddress(const std::string& address);

    ~DBusConnection();
    DBusConnection(const DBusConnection&) = delete;
    DBusConnection& operator=(const DBusConnection&) = delete;

    // Runs fn(sd_bus*) on the bus thread and returns its result; exceptions reach the caller. Called on the
    // bus thread itself (from a handler), it runs fn at once.
    template <class F> auto run(F fn) -> std::invoke_result_t<F, sd_bus*> {
        using Result = std::invoke_result_t<F, sd_bus*>;
        if (onBusThread()) {
            return fn(bus_);
        }
        std::packaged_task<Result()> task([this, &fn] { return fn(bus_); });
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    // Calls `handler` for every matching signal. Empty strings match anything.
    DBusSubscription matchSignal(const std::string& sender, const std::string& path,
                                 const std::string& interface, const std::string& member,
                                 std::function<void(sd_bus_message*)> handler);

    // Serves `vtable` at `path` / `interface`; its handlers get `userdata` and run on the bus thread.
    DBusSubscription addObject(const std::string& path, const std::string& interface,
                               const sd_bus_vtable* vtable, void* userdata);

    // Takes a well-known name; throws qv::Error when it is owned by another connection.
    void requestName(const std::string& name);

    // This connection's unique name (":1.42").
    std::string uniqueName();

    bool onBusThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    friend class DBusSubscription;
    explicit DBusConnection(sd_bus* bus);
    static std::shared_ptr<DBusConnection> start(sd_bus* bus);
    void post(std::function<void()> job);
    void loop();
    void wake();

    sd_bus* bus_;
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace qv
