/*
 * Starts threads so that they do not inherit a nice value their creator has raised.
 * prepareLoweredPriority records the program's nice value and publishes one detached starter
 * thread; startThreadAtProgramPriority compares the caller's value with the record, then either
 * creates the thread itself or queues a request and blocks until the starter hands back the
 * std::thread.
 */
#include "platform/async/ThreadStart.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "platform/async/ThreadPool.h"

namespace qv {
namespace {

// The calling thread's nice value (Linux keeps one per thread; PRIO_PROCESS with 0 reads the caller's).
int currentNice() {
    // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure, which
    // counts as 0.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? nice : 0;
}

class Starter {
public:
    explicit Starter(int programNice) : programNice_(programNice) {
        std::thread([this] { run(); }).detach(); // lives as long as the program
    }

    int programNice() const { return programNice_; }

    std::thread start(std::function<void()> body) {
        // The std::thread is constructed when the starter runs this request, so it inherits the
        // starter's nice value; a constructor exception reaches the caller through the future.
        std::packaged_task<std::thread()> request(
            [body = std::move(body)]() mutable { return std::thread(std::move(body)); });
        auto started = request.get_future();
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        wake_.notify_one();
        return started.get();
    }

private:
    void run() {
        setCurrentThreadName("qv.threadstart");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !requests_.empty(); });
            auto request = std::move(requests_.front());
            requests_.pop_front();
            lock.unlock();
            request();
            lock.lock();
        }
    }

    const int programNice_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<std::thread()>> requests_;
};

std::atomic<Starter*> starter{nullptr};

} // namespace

void prepareLoweredPriority() {
    static std::once_flag once;
    // Never destroyed: threads may be started while static objects are torn down at exit.
    std::call_once(once, [] { starter.store(new Starter(currentNice()), std::memory_order_release); });
}

std::thread startThreadAtProgramPriority(std::function<void()> body) {
    Starter* const current = starter.load(std::memory_order_acquire);
    // A higher nice value means lower priority: with 0 recorded, a caller at 10 goes through the
    // starter, one at 0 starts directly.
    if (current == nullptr || currentNice() <= current->programNice()) {
        return std::thread(std::move(body));
    }
    return current->start(std::move(body));
}

} // namespace qv
