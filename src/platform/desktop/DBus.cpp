/*
 * Runs an sd-bus connection on a dedicated thread and ties signal matches and exported objects to
 * movable handles. Other threads queue jobs under a mutex and signal an eventfd; the loop drains
 * that queue, lets sd-bus process one step, and sleeps in poll only when sd-bus has nothing more
 * to do. Registrations and their removal both travel through this queue, so they never overlap a
 * running handler. A handle shares ownership of its connection, which keeps the thread running
 * until the slot is released.
 */
#include "platform/desktop/DBus.h"

#include "platform/base/Error.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace qv {

struct DBusSubscription::Handler {
    std::function<void(sd_bus_message*)> function;
};

namespace {

// sd-bus reports failure as a negative errno, so the sign is flipped for the error code: -2
// becomes 2 (ENOENT). Zero and positive results count as success.
void throwIfFailed(int result, const char* what) {
    if (result < 0) {
        throw posixError(-result, what);
    }
}

int dispatchSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    if (userdata) {
        static_cast<DBusSubscription::Handler*>(userdata)->function(message);
    }
    // Zero lets sd-bus offer the same message to other matches; a positive value would end its
    // processing here.
    return 0;
}

} // namespace

DBusSubscription::DBusSubscription(std::shared_ptr<DBusConnection> connection, sd_bus_slot* slot,
                                   Handler* handler)
    : connection_(std::move(connection)), slot_(slot), handler_(handler) {}

// The source's slot becomes null, which makes its later reset() a no-op, so the slot and handler
// are freed once.
DBusSubscription::DBusSubscription(DBusSubscription&& other) noexcept
    : connection_(std::move(other.connection_)), slot_(std::exchange(other.slot_, nullptr)),
      handler_(std::exchange(other.handler_, nullptr)) {}

DBusSubscription& DBusSubscription::operator=(DBusSubscription&& other) noexcept {
    if (this != &other) {
        // Releases the current registration first, since overwriting the pointers would leave it
        // active with no owner.
        reset();
        connection_ = std::move(other.connection_);
        slot_ = std::exchange(other.slot_, nullptr);
        handler_ = std::exchange(other.handler_, nullptr);
    }
    return *this;
}

void DBusSubscription::reset() {
    if (!slot_) {
        return;
    }
    auto* slot = std::exchange(slot_, nullptr);
    auto* handler = std::exchange(handler_, nullptr);
    // The local reference keeps the connection alive until the removal has been posted or run.
    auto connection = std::move(connection_);
    if (connection->onBusThread()) {
        // Possibly inside this very handler: free it once it returns. The bus thread runs posted jobs before
        // it dispatches the next message, so the handler is never called again.
        connection->post([slot, handler] {
            sd_bus_slot_unref(slot);
            delete handler;
        });
    } else {
        // Blocks until the bus thread has done the removal. Jobs run between dispatches, so a
        // handler already in progress finishes before its object is deleted.
        connection->run([slot, handler](sd_bus*) {
            sd_bus_slot_unref(slot);
            delete handler;
        });
    }
}

std::shared_ptr<DBusConnection> DBusConnection::openSession() {
    sd_bus* bus = nullptr;
    throwIfFailed(sd_bus_open_user(&bus), "D-Bus session bus");
    return start(bus);
}

std::shared_ptr<DBusConnection> DBusConnection::openSystem() {
    sd_bus* bus = nullptr;
    throwIfFailed(sd_bus_open_system(&bus), "D-Bus system bus");
    return start(bus);
}

std::shared_ptr<DBusConnection> DBusConnection::openAddress(const std::string& address) {
    sd_bus* bus = nullptr;
    throwIfFailed(sd_bus_new(&bus), "D-Bus connection");
    int result = sd_bus_set_address(bus, address.c_str());
    if (result >= 0) {
        // Marks the peer as a message bus rather than a direct peer; this has to be set before the
        // start.
        result = sd_bus_set_bus_client(bus, 1);
    }
    if (result >= 0) {
        result = sd_bus_start(bus);
    }
    if (result < 0) {
        sd_bus_unref(bus);
        throwIfFailed(result, "D-Bus connection");
    }
    return start(bus);
}

std::shared_ptr<DBusConnection> DBusConnection::start(sd_bus* bus) {
    std::shared_ptr<DBusConnection> connection(new DBusConnection(bus));
    // The thread starts only once the object is fully built. It gets a raw pointer because a
    // shared one would keep the connection from ever being destroyed; the destructor's join keeps
    // the raw one valid.
    connection->thread_ = std::thread([raw = connection.get()] { raw->loop(); });
    return connection;
}

DBusConnection::DBusConnection(sd_bus* bus) : bus_(bus), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) {
        // Saved first, as the unref may change errno. The destructor doesn't run when a
        // constructor throws, so the bus is released here.
        const int error = errno;
        sd_bus_unref(bus_);
        throw posixError(error, "eventfd");
    }
}

DBusConnection::~DBusConnection() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) {
        // The bus may be closed only after the loop has ended, because until then the thread still
        // uses it.
        thread_.join();
    }
    sd_bus_flush_close_unref(bus_);
    close(wakeFd_);
}

void DBusConnection::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake();
}

void DBusConnection::wake() {
    // Wakes add up in the eventfd counter, so several posts before a read cause a single wake-up.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
}

void DBusConnection::loop() {
    for (;;) {
        // Jobs run between any two dispatches, so a slot released from inside a handler is gone before the
        // next message is looked at.
        for (;;) {
            std::deque<std::function<void()>> jobs;
            {
                std::lock_guard lock(mutex_);
                jobs.swap(jobs_);
                // Stops only on an empty queue, so jobs queued before the stop, and jobs those
                // jobs post, still run.
                if (jobs.empty() && stopping_) {
                    return;
                }
            }
            for (auto& job : jobs) {
                job();
            }
            // A positive result means progress was made and more may be waiting, so the queue is
            // checked again before any sleep.
            if (sd_bus_process(bus_, nullptr) <= 0) {
                break;
            }
        }
        // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, with UINT64_MAX for no
        // deadline, while poll wants relative milliseconds. Rounding up avoids waking early and
        // spinning: 1500 us left gives (1500 + 999) / 1000 = 2 ms.
        std::uint64_t timeoutUs = UINT64_MAX;
        sd_bus_get_timeout(bus_, &timeoutUs);
        int timeoutMs = -1;
        if (timeoutUs != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const auto nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
            timeoutMs =
                timeoutUs <= nowUs
                    ? 0
                    : static_cast<int>(std::min<std::uint64_t>((timeoutUs - nowUs + 999) / 1000, INT_MAX));
        }
        const int busEvents = sd_bus_get_events(bus_);
        pollfd fds[2] = {{wakeFd_, POLLIN, 0},
                         {sd_bus_get_fd(bus_), static_cast<short>(busEvents < 0 ? 0 : busEvents), 0}};
        // If sd-bus can't report its events, only the wake descriptor is polled.
        poll(fds, busEvents < 0 ? 1 : 2, timeoutMs);
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // Resets the counter before the queue is taken again. A job posted after this read
            // makes the descriptor readable once more, so its wake isn't lost.
            [[maybe_unused]] auto got = read(wakeFd_, &count, sizeof count);
        }
    }
}

DBusSubscription DBusConnection::matchSignal(const std::string& sender, const std::string& path,
                                             const std::string& interface, const std::string& member,
                                             std::function<void(sd_bus_message*)> handler) {
    // On the heap because sd-bus keeps the raw pointer as userdata, so the address must stay the
    // same while the subscription moves.
    auto* holder = new DBusSubscription::Handler{std::move(handler)};
    auto orNull = [](const std::string& text) {
        return text.empty() ? nullptr : text.c_str();
    };
    sd_bus_slot* slot = nullptr;
    // Capturing by reference is sound because run() returns only after the job has finished.
    const int result = run([&](sd_bus* bus) {
        return sd_bus_match_signal(bus, &slot, orNull(sender), orNull(path), orNull(interface),
                                   orNull(member), dispatchSignal, holder);
    });
    if (result < 0) {
        delete holder;
        throwIfFailed(result, "D-Bus signal match");
    }
    return DBusSubscription(shared_from_this(), slot, holder);
}

DBusSubscription DBusConnection::addObject(const std::string& path, const std::string& interface,
                                           const sd_bus_vtable* vtable, void* userdata) {
    sd_bus_slot* slot = nullptr;
    throwIfFailed(run([&](sd_bus* bus) {
                      return sd_bus_add_object_vtable(bus, &slot, path.c_str(), interface.c_str(), vtable,
                                                      userdata);
                  }),
                  "D-Bus object");
    // No handler to own here: `userdata` stays the caller's and must outlive the subscription.
    return DBusSubscription(shared_from_this(), slot, nullptr);
}

void DBusConnection::requestName(const std::string& name) {
    // Flags 0 neither queue for the name nor replace its owner, so a taken name fails at once.
    throwIfFailed(run([&](sd_bus* bus) { return sd_bus_request_name(bus, name.c_str(), 0); }),
                  "D-Bus name request");
}

std::string DBusConnection::uniqueName() {
    return run([](sd_bus* bus) {
        const char* name = nullptr;
        throwIfFailed(sd_bus_get_unique_name(bus, &name), "D-Bus unique name");
        // Copied on the bus thread, since the characters belong to the bus object.
        return std::string(name);
    });
}

} // namespace qv
