#include "platform/ui/QtMainExecutor.h"

#include <QMetaObject>

#include <cstdio>

namespace qv {

QtMainExecutor::QtMainExecutor(QObject* context) : context_(context) {}

QtMainExecutor::~QtMainExecutor() {
    retire();
}

void QtMainExecutor::post(std::function<void()> fn) {
    if (!tryPost(std::move(fn))) {
        std::fprintf(stderr,
                     "qv: work posted to the main executor after its event loop's object was destroyed "
                     "was dropped\n");
    }
}

bool QtMainExecutor::tryPost(std::function<void()> fn) {
    QObject* context = context_.data();
    if (!context) {
        return false;
    }
    // Qt's event queue hands the job over under its own locks, which the thread sanitizer cannot see. This
    // release, paired with the acquire before the job runs, shows it what the queue guarantees: everything
    // the posting thread did before post() happens before the job (and before whatever the main thread does
    // after it, such as destroying what the poster touched).
    handOffs_.fetch_add(1, std::memory_order_release);
    QMetaObject::invokeMethod(
        context,
        [this, fn = std::move(fn)] {
            handOffs_.load(std::memory_order_acquire);
            ExecutorScope scope(this);
            fn();
        },
        Qt::QueuedConnection);
    return true;
}

} // namespace qv
