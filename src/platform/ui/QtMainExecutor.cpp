#include "platform/ui/QtMainExecutor.h"

#include <QMetaObject>

namespace qv {

QtMainExecutor::QtMainExecutor(QObject* context) : context_(context) {}

void QtMainExecutor::post(std::function<void()> fn) {
    QObject* context = context_.data();
    if (!context) {
        return;
    }
    QMetaObject::invokeMethod(
        context,
        [this, fn = std::move(fn)] {
            ExecutorScope scope(this);
            fn();
        },
        Qt::QueuedConnection);
}

} // namespace qv
