/*
 * Carries text between UTF-8 std::string and the application's clipboard, doing nothing or
 * answering none while no application object exists.
 */
#include "platform/ui/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>

namespace qv {

void QtPasteboard::setString(const std::string& text) {
    auto set = [text] {
        if (auto* clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(QString::fromStdString(text));
        }
    };
    if (!qGuiApp) {
        return;
    }
    if (QThread::currentThread() == qGuiApp->thread()) {
        set();
    } else {
        // The lambda owns a copy of the text, so the caller's string may go before the event loop
        // runs it.
        QMetaObject::invokeMethod(qGuiApp, set, Qt::QueuedConnection);
    }
}

std::optional<std::string> QtPasteboard::string() const {
    auto* clipboard = qGuiApp ? QGuiApplication::clipboard() : nullptr;
    if (!clipboard || clipboard->text().isNull()) {
        return std::nullopt;
    }
    return clipboard->text().toStdString();
}

} // namespace qv
