#include "platform/ui/QtMainExecutor.h"

#include <QMetaObject>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace qv {

struct QtMainExecutor::Line {
    explicit Line(QtMainExecutor* owner) : executor(owner) {}
    /// Cleared when the executor goes; read by each job before it runs.
    std::atomic<QtMainExecutor*> executor;
    /// Written by every post and read by every job before it runs (see tryPostWithDropHandler()).
    std::atomic<std::uint64_t> handOffs{0};
};

// What Qt's event queue holds for one post: the work, and what to do should it be dropped unrun (the
// context destroyed with it queued, which destroys it uncalled, or the executor gone before it runs).
class QtMainExecutor::Job {
public:
    Job(std::shared_ptr<Line> line, std::function<void()> fn, std::function<void()> dropped)
        : line_(std::move(line)), fn_(std::move(fn)), dropped_(std::move(dropped)) {}
    Job(Job&& other) noexcept
        : line_(std::move(other.line_)), fn_(std::move(other.fn_)),
          dropped_(std::exchange(other.dropped_, nullptr)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    Job& operator=(Job&&) = delete;
    ~Job() { drop(); }

    void operator()() {
        line_->handOffs.load(std::memory_order_acquire);
        QtMainExecutor* executor = line_->executor.load(std::memory_order_acquire);
        if (executor == nullptr) {
            return; // dropped by the destructor
        }
        dropped_ = nullptr;
        ExecutorScope scope(executor);
        std::exchange(fn_, nullptr)();
    }

private:
    void drop() noexcept {
        if (auto dropped = std::exchange(dropped_, nullptr)) {
            line_->handOffs.load(std::memory_order_acquire); // as before a run: the poster's writes are seen
            try {
                dropped();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "qv: telling a dropped main-thread job failed: %s\n", error.what());
            }
        }
    }

    std::shared_ptr<Line> line_;
    std::function<void()> fn_;
    std::function<void()> dropped_;
};

QtMainExecutor::QtMainExecutor(QObject* context) : context_(context), line_(std::make_shared<Line>(this)) {}

QtMainExecutor::~QtMainExecutor() {
    retire();
    line_->executor.store(nullptr, std::memory_order_release);
}

void QtMainExecutor::post(std::function<void()> fn) {
    if (!tryPost(std::move(fn))) {
        std::fprintf(stderr,
                     "qv: work posted to the main executor after its event loop's object was destroyed "
                     "was dropped\n");
    }
}

bool QtMainExecutor::tryPost(std::function<void()> fn) {
    return tryPostWithDropHandler(std::move(fn), nullptr);
}

bool QtMainExecutor::tryPostWithDropHandler(std::function<void()> fn, std::function<void()> dropped) {
    QObject* context = context_.data();
    if (!context) {
        return false;
    }
    // Qt's event queue hands the job over under its own locks, which the thread sanitizer cannot see. This
    // release, paired with the acquire before the job runs, shows it what the queue guarantees: everything
    // the posting thread did before the post happens before the job (and before whatever the main thread
    // does after it, such as destroying what the poster touched).
    line_->handOffs.fetch_add(1, std::memory_order_release);
    QMetaObject::invokeMethod(context, Job(line_, std::move(fn), std::move(dropped)), Qt::QueuedConnection);
    return true;
}

} // namespace qv
